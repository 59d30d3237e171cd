// The Send command: one form submission becomes one mail message, delivered
// over SMTP to port 25 of the server the form names (or to the relay the
// operator's policy fixes), answered with a redirect to the form's okpage or
// with one of the module's pages. Everything it uses lives on this call's stack
// but a kept session, which the session pool lends it; the policy is only
// read and the rate limiter locks itself; any number of requests run it at
// once.
#include <cstring>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "gateway/send_checks.h"
#include "gateway/send_guard.h"
#include "gateway/send_report.h"
#include "message/mail_address.h"
#include "message/mail_message.h"
#include "platform/http_error_page.h"
#include "platform/last_error.h"

namespace {

void WritePage(CHttpServerContext* pCtxt, UINT page) {
    *pCtxt << LoadHtmlPage(page);
}

}  // namespace

void CFormMailExtension::WriteErrorPage(CHttpServerContext* pCtxt, UINT page, DWORD error,
                                        const CString& reply) {
    CString number;
    number.Format("%d", static_cast<int>(error));
    *pCtxt << FormatHtmlPage(page, number, reply);
}

void CFormMailExtension::Send(CHttpServerContext* pCtxt, LPCTSTR server, LPCTSTR to, LPCTSTR cc,
                              LPCTSTR bcc, LPCTSTR from, LPCTSTR subject, LPCTSTR body,
                              LPCTSTR subjectprefix, LPCTSTR okpage) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    const std::shared_ptr<larkpost::SendRateLimiter>& RateLimiter = snapshot->rateLimiter;
    // A policy's fixed server replaces the form's, which may then be empty.
    const bool fixedServer = !Policy.FixedServer().empty();
    const larkpost::SendRequester requester = larkpost::ReadSendRequester(pCtxt, Policy);
    larkpost::SendReport report(pCtxt);  // tells the host how this Send ended
    report.SetClient(requester.client);
    report.SetMailServer(fixedServer ? Policy.FixedServer().c_str() : server);
    // With the operator's forms (page-recipients off), no page names its
    // recipients: refused before anything else.
    if (!Policy.PageRecipientsAllowed()) {
        pCtxt->SetStatusCode(larkpost::kHttpForbidden);
        WritePage(pCtxt, IDR_HTML_PAGE_RECIPIENTS_OFF);
        report.Refused(IDR_HTML_PAGE_RECIPIENTS_OFF);
        return;
    }
    // Send's nine fields carry no proof that a person sent them: under a
    // global bot-check it is refused, and pages use SendForm.
    if (snapshot->botChecks != nullptr && snapshot->botChecks->For(nullptr) != nullptr) {
        pCtxt->SetStatusCode(larkpost::kHttpForbidden);
        WritePage(pCtxt, IDR_HTML_BOT_CHECK_FAILED);
        report.BotCheckRefused(IDR_HTML_BOT_CHECK_FAILED, false);
        return;
    }
    if (const UINT page = larkpost::CheckSendFields(server, okpage, from, fixedServer, true);
        page != 0) {
        WritePage(pCtxt, page);
        report.Refused(page);
        return;
    }

    CMailMessage message;
    const int recipients = larkpost::AddressMessage(Policy, from, to, cc, bcc, &message);
    report.SetRecipients(recipients);
    if (recipients == 0) {
        WritePage(pCtxt, IDR_HTML_NO_RECIPIENTS);
        report.Refused(IDR_HTML_NO_RECIPIENTS);
        return;
    }

    // The operator's policy, before any connection: a refused Send sends
    // nothing to anyone. First where the post comes from and how often its
    // client sends, then what it asks for. Refused values come from the form
    // and go on the page only escaped.
    if (const UINT refusal = larkpost::GuardPublicSend(pCtxt, Policy, RateLimiter.get(), requester);
        refusal != 0) {
        report.Refused(refusal);
        return;
    }
    if (const larkpost::PageRefusal refusal =
            larkpost::JudgeServerAndRecipients(Policy, server, fixedServer, message, recipients);
        refusal.page != 0) {
        *pCtxt << FormatHtmlPage(refusal.page, refusal.first, refusal.second);
        report.Refused(refusal.page);
        return;
    }

    if (*subjectprefix != '\0') {
        message.Subject = subjectprefix;
    }
    message.Subject += subject;
    // The field, still URL-encoded, outlives the message: it is decoded on its
    // way to the wire, from where it is.
    message.SetBodyReference(body, larkpost::BodyForm::UrlEncoded);

    const char* mailServer = fixedServer ? Policy.FixedServer().c_str() : server;
    DWORD error = 0;
    CString reply;
    if (const UINT failed = DeliverReported(message, mailServer, report, &error, &reply)) {
        if (failed == IDR_HTML_SPOOL_FAILED) {
            pCtxt->SetStatusCode(larkpost::kHttpServiceUnavailable);
        }
        WriteErrorPage(pCtxt, failed, error, reply);
        return;
    }

    DWORD length = static_cast<DWORD>(std::strlen(okpage));
    pCtxt->ServerSupportFunction(HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<LPTSTR>(okpage),
                                 &length, nullptr);
}
