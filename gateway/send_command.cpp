// The Send command: one form submission becomes one mail message, delivered
// over SMTP, answered with a redirect or a page.
#include "gateway/form_mail_extension.h"

void CFormMailExtension::Send(CHttpServerContext* /*pCtxt*/, LPCTSTR /*server*/, LPCTSTR /*to*/,
                              LPCTSTR /*cc*/, LPCTSTR /*bcc*/, LPCTSTR /*from*/,
                              LPCTSTR /*subject*/, LPCTSTR /*body*/, LPCTSTR /*subjectprefix*/,
                              LPCTSTR /*okpage*/) {}
