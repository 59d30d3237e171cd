// CHttpServerContext: one request as its handler sees it: the host's control
// block, the response body being built, the status to answer with, and
// whether the handler already answered with a redirect. Lives on the stack of
// one HttpExtensionProc call; used by that request's thread only.
#pragma once

#include <memory>

#include "platform/cstring.h"
#include "platform/html_stream.h"
#include "platform/isapi.h"

class CHttpServerContext {
  public:
    explicit CHttpServerContext(EXTENSION_CONTROL_BLOCK* pECB);
    ~CHttpServerContext();
    CHttpServerContext(const CHttpServerContext&) = delete;
    CHttpServerContext& operator=(const CHttpServerContext&) = delete;

    // Appends text to the response body.
    CHttpServerContext& operator<<(const char* text);
    CHttpServerContext& operator<<(const CString& text);

    // The host's support functions, forwarded as they are. A successful
    // HSE_REQ_SEND_URL_REDIRECT_RESP is remembered: that request then gets
    // the host's redirect and nothing else from the module.
    BOOL ServerSupportFunction(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType);
    BOOL WriteClient(LPVOID buffer, LPDWORD bytes, DWORD reserved = 0);
    BOOL ReadClient(LPVOID buffer, LPDWORD size);

    // Reads the whole request body: the cbAvailable bytes that came with the
    // request, then the rest through ReadClient, never more than cbTotalBytes.
    // `body` is the whole body: the host's own lpbData when it holds all of
    // it (no copy is made; valid for the request), else `storage`, which the
    // rest was read into. False when ReadClient fails or ends early; `body`
    // then holds what came.
    BOOL ReadRequestBody(CString& storage, std::string_view& body);

    // The host's server variable `name` (REQUEST_METHOD, REMOTE_ADDR,
    // HTTP_ORIGIN, ...) into `buffer` of *size bytes, zero-terminated. False
    // when there is no such variable (ERROR_INVALID_INDEX) or the buffer is
    // too small (ERROR_INSUFFICIENT_BUFFER, *size then the size needed).
    BOOL GetServerVariable(LPSTR name, LPVOID buffer, LPDWORD size);

    // Answers with `status` in place of 200: its status line, the error
    // pages' Content-Type line, and what was written as the body.
    void SetStatusCode(DWORD status);
    // Adds a header line ("Retry-After: 60", without its line end) to the
    // answer; the text must hold no line break.
    void AddHeader(const CString& line);
    // Names the answer's Content-Type ("application/json"), whatever its
    // status, in place of the error pages' text/html (and of none for 200).
    // The text must hold no line break.
    void SetContentType(const CString& type);

    // Drops what was written and writes the framework's error page of
    // `status` (400, 501 or 500) in its place, repeating the request's text.
    void ReplaceWithErrorPage(DWORD status);

    // Sends the response through the control block (see http_server.h) unless
    // a redirect answered the request already. False when the host refuses
    // the header or a write.
    BOOL SendResponse();

    BOOL HasRedirected() const { return m_redirected; }
    DWORD GetStatusCode() const { return m_dwStatusCode; }

    EXTENSION_CONTROL_BLOCK* const m_pECB;
    std::unique_ptr<CHtmlStream> m_pStream;

  private:
    DWORD m_dwStatusCode = 200;
    CString m_headerLines;  // added by AddHeader, each ended by CR LF
    CString m_contentType;  // set by SetContentType; empty: the default above
    BOOL m_redirected = FALSE;
};
