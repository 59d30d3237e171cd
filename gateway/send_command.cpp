// The Send command: one form submission becomes one mail message, delivered
// over SMTP to port 25 of the server the form names (or to the relay the
// operator's policy fixes), answered with a redirect to the form's okpage or
// with one of the module's pages. Everything it uses lives on this call's stack
// but a kept session, which the session pool lends it; the policy is only read;
// any number of requests run it at once.
#include <cstring>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "message/mail_address.h"
#include "message/mail_message.h"
#include "platform/last_error.h"

namespace {

// True when the host can redirect to `okpage` as it stands: not blanks only
// (no place to go), no byte that would end or split a header line (any
// control character, DEL included), and within the redirect's length bound.
// Checked before any mail is composed, so a delivered mail always redirects.
bool IsUsableOkPage(const char* okpage) {
    bool blanksOnly = true;
    size_t length = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(okpage); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F || ++length > larkpost::kMaxRedirectUrlBytes) {
            return false;
        }
        blanksOnly = blanksOnly && *p == ' ';
    }
    return !blanksOnly;
}

void WritePage(CHttpServerContext* pCtxt, UINT page) {
    *pCtxt << LoadHtmlPage(page);
}

// The first recipient, in the order To, Cc, Bcc, that `policy` does not allow;
// false when it allows them all.
bool FindRefusedRecipient(const CMailMessage& message, const larkpost::OperatorPolicy& policy,
                          CString* refused) {
    for (RecipientKind kind : {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc}) {
        for (int i = 0; i < message.GetRecipientCount(kind); ++i) {
            const CMailAddress recipient = message.GetRecipient(i, kind);
            if (!policy.AllowsRecipient(recipient.EmailAddress.View())) {
                *refused = recipient.EmailAddress;
                return true;
            }
        }
    }
    return false;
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
    // A policy's fixed server replaces the form's, which may then be empty.
    const bool fixedServer = !Policy.FixedServer().empty();
    if (*server == '\0' && !fixedServer) {
        WritePage(pCtxt, IDR_HTML_NO_SERVER);
        return;
    }
    if (!IsUsableOkPage(okpage)) {
        WritePage(pCtxt, IDR_HTML_NO_OKPAGE);
        return;
    }
    if (*from == '\0') {
        WritePage(pCtxt, IDR_HTML_NO_FROM);
        return;
    }

    CMailMessage message;
    const CMailAddress sender{CString(), CString(from)};
    message.From = sender;
    // A relay's own sender keeps the mail aligned with the relay's domain;
    // the visitor's address then goes where replies go.
    if (const std::string& relaySender = Policy.Relay().Sender(); !relaySender.empty()) {
        message.From = CMailAddress{CString(), CString(relaySender.c_str())};
        message.ReplyTo = sender;
    }

    // A malformed entry keeps the recipients found before it; the result is
    // not examined, only the counts below.
    if (*to != '\0') {
        message.ParseRecipients(to, RecipientKind::To);
    }
    if (*cc != '\0') {
        message.ParseRecipients(cc, RecipientKind::Cc);
    }
    if (*bcc != '\0') {
        message.ParseRecipients(bcc, RecipientKind::Bcc);
    }
    const int recipients = message.GetRecipientCount(RecipientKind::Bcc) +
                           message.GetRecipientCount(RecipientKind::To) +
                           message.GetRecipientCount(RecipientKind::Cc);
    if (recipients == 0) {
        WritePage(pCtxt, IDR_HTML_NO_RECIPIENTS);
        return;
    }

    // The operator's policy, before any connection: a refused Send sends
    // nothing to anyone. Refused values come from the form and go on the
    // page only escaped.
    if (!fixedServer && !Policy.AllowsServer(server)) {
        *pCtxt << FormatHtmlPage(IDR_HTML_SERVER_REFUSED, server, CString());
        return;
    }
    if (Policy.MaxRecipients() != 0 && recipients > Policy.MaxRecipients()) {
        CString given;
        CString bound;
        given.Format("%d", recipients);
        bound.Format("%d", Policy.MaxRecipients());
        *pCtxt << FormatHtmlPage(IDR_HTML_TOO_MANY_RECIPIENTS, given, bound);
        return;
    }
    CString refused;
    if (FindRefusedRecipient(message, Policy, &refused)) {
        *pCtxt << FormatHtmlPage(IDR_HTML_RECIPIENT_REFUSED, refused, CString());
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
    switch (DeliverMessage(message, mailServer, &error, &reply)) {
        case Delivery::ConnectFailed:
            WriteErrorPage(pCtxt, IDR_HTML_CONNECT_FAILED, error, reply);
            return;
        case Delivery::SendFailed:
            WriteErrorPage(pCtxt, IDR_HTML_SEND_FAILED, error, reply);
            return;
        case Delivery::Delivered:
            break;
    }

    DWORD length = static_cast<DWORD>(std::strlen(okpage));
    pCtxt->ServerSupportFunction(HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<LPTSTR>(okpage),
                                 &length, nullptr);
}
