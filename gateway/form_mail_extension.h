// CFormMailExtension: the module's one extension object. It reports the
// interface version and its description, and its command table binds the
// commands Default and Send to their handlers. Shared by every request
// thread: GetExtensionVersion, before the first request, is its only writer.
#pragma once

#include "platform/cstring.h"
#include "platform/http_server.h"

class CFormMailExtension : public CHttpServer {
  public:
    CFormMailExtension();
    ~CFormMailExtension() override;

    // The description, empty until GetExtensionVersion.
    CString GetTitle() const override;

    // Interface version 2.0 and the description (string 102), which is also
    // kept as the title. Returns TRUE.
    BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) override;

    // Default, the default command, and Send with its nine texts.
    larkpost::ParseMap GetParseMap() const override;

    // Writes the default page (104).
    void Default(CHttpServerContext* pCtxt);

    // Checks the form's fields, composes one message and delivers it over
    // SMTP to port 25 of `server`; answers with a redirect to `okpage` or a page.
    void Send(CHttpServerContext* pCtxt, LPCTSTR server, LPCTSTR to, LPCTSTR cc, LPCTSTR bcc,
              LPCTSTR from, LPCTSTR subject, LPCTSTR body, LPCTSTR subjectprefix, LPCTSTR okpage);

    // Writes page `page` with `error` as a signed decimal number in place of
    // its first placeholder and `reply` (a mail server's text, escaped) in
    // place of its second.
    void WriteErrorPage(CHttpServerContext* pCtxt, UINT page, DWORD error, const CString& reply);

  protected:
    CString Description;
};
