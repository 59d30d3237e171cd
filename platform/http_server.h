// CHttpServer: the base of an extension module. It turns each host call of
// HttpExtensionProc into one call of a command handler chosen from the
// extension's parse map, and answers the host through the control block.
// Shared by every request thread: after GetExtensionVersion it is only read.
//
// How one request is answered through the EXTENSION_CONTROL_BLOCK:
//  - Input: lpszMethod ("GET", "POST", compared without regard to case),
//    lpszQueryString, lpszPathInfo; for a POST the body: the first cbAvailable
//    bytes at lpbData, then ReadClient(ConnID, buffer, &size) until
//    cbTotalBytes bytes have come (each call asks for at most 64 KiB; a call
//    that fails or gives 0 bytes ends the body early and the request gets 400).
//    A POST whose query text names a body command of the parse map runs it
//    before any of the body is read: that handler reads the body itself.
//  - A page or a plain answer: one call
//      ServerSupportFunction(ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
//                            status, &statusLength, (LPDWORD)headers)
//    where `status` is the zero-terminated status line without the protocol
//    ("200 OK", "400 Bad Request", "501 Not Implemented",
//    "500 Internal Server Error"), statusLength its length without the zero,
//    and `headers` the zero-terminated header block, always ended by the empty
//    line: "\r\n" alone for status 200 (the module adds no header line of its
//    own, not even Content-Type), "Content-Type: text/html\r\n\r\n" for the
//    error pages. Then, when the body is not empty, WriteClient(ConnID, data,
//    &bytes, HSE_IO_SYNC) until all of it is written (no call for an empty
//    body). dwHttpStatusCode is set to the status before the header goes out.
//  - A redirect: the handler's one call
//      ServerSupportFunction(ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP,
//                            url, &urlLength, nullptr)
//    with the zero-terminated URL and its length without the zero; after it
//    succeeds the module sends no header and writes nothing for the request.
//  - Result: HSE_STATUS_SUCCESS when the answer went out (pages, 400, 501 and
//    redirects alike); HSE_STATUS_ERROR after status 500, after a body that
//    ended early, or when the host refused the header or a write.
#pragma once

#include <vector>

#include "platform/cstring.h"
#include "platform/isapi.h"
#include "platform/parse_map.h"
#include "platform/server_context.h"

class CHttpServer {
  public:
    // `delimiter` separates the parameters in a parameter text.
    explicit CHttpServer(char delimiter = '&');
    virtual ~CHttpServer();
    CHttpServer(const CHttpServer&) = delete;
    CHttpServer& operator=(const CHttpServer&) = delete;

    // The title of the extension's pages; empty in the base.
    virtual CString GetTitle() const;

    // Sets the interface version 2.0 and an empty description. Returns TRUE.
    virtual BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer);

    // The extension's command table; empty in the base.
    virtual larkpost::ParseMap GetParseMap() const;

    // Runs the command named `command` ("" for the default command) with the
    // parameters in `parameters`. Returns callOK after the handler ran, or the
    // CallResult that refused the request (the handler did not run). An
    // exception from the handler passes through.
    virtual int CallFunction(CHttpServerContext* pCtxt, std::string_view parameters,
                             const CString& command);

    // Replaces what was written with the error page for a CallResult:
    // callBadCommand gets 501, the others 400.
    virtual void OnParseError(CHttpServerContext* pCtxt, int error);

    // Answers one request as described above. Catches everything.
    virtual DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);

    // The stream a request's context writes its body into.
    virtual std::unique_ptr<CHtmlStream> ConstructStream();

    // Whether to serve the request at all; the base accepts every one. A
    // refused request gets status 500.
    virtual BOOL InitInstance(CHttpServerContext* pCtxt);

    char GetDelimiter() const { return m_cTokenDelimiter; }

  private:
    const char m_cTokenDelimiter;
};
