/*
 * Judges a form step by step and reports each refusal as a page number, with 0 for none; writing
 * the page is left to the caller. CheckSendFields looks at the raw fields, then AddressMessage
 * fills the message and counts its recipients. JudgeServerAndRecipients needs both that message
 * and that count, so it has to run last. Within each step the first failure decides the page, so
 * reordering the tests changes what the visitor is told.
 */
#include "gateway/send_checks.h"

#include "gateway/resource_ids.h"
#include "platform/isapi.h"

namespace larkpost {
namespace {

// The first recipient, in the order To, Cc, Bcc, that `policy` does not allow;
// false when it allows them all.
bool FindRefusedRecipient(const CMailMessage& message, const OperatorPolicy& policy,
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

bool IsUsableOkPage(const char* okpage) {
    // Starts true so that an empty okpage, which never enters the loop, is refused like one of
    // blanks.
    bool blanksOnly = true;
    size_t length = 0;
    // Read as unsigned because, where char is signed, bytes from 0x80 up would be negative and
    // fail the test against 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(okpage); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F || ++length > kMaxRedirectUrlBytes) {
            return false;
        }
        blanksOnly = blanksOnly && *p == ' ';
    }
    return !blanksOnly;
}

UINT CheckSendFields(const char* server, const char* okpage, const char* from, bool fixedServer,
                     bool okpageNeeded) {
    if (*server == '\0' && !fixedServer) {
        return IDR_HTML_NO_SERVER;
    }
    if (okpageNeeded && !IsUsableOkPage(okpage)) {
        return IDR_HTML_NO_OKPAGE;
    }
    if (*from == '\0') {
        return IDR_HTML_NO_FROM;
    }
    return 0;
}

int AddressMessage(const OperatorPolicy& policy, const char* from, const char* to, const char* cc,
                   const char* bcc, CMailMessage* message) {
    const CMailAddress sender{CString(), CString(from)};
    message->From = sender;
    // A relay's own sender keeps the mail aligned with the relay's domain;
    // the visitor's address then goes where replies go.
    if (const std::string& relaySender = policy.Relay().Sender(); !relaySender.empty()) {
        // Only the relay's sender case sets ReplyTo; otherwise the visitor's address stays in From
        // and ReplyTo is left untouched.
        message->From = CMailAddress{CString(), CString(relaySender.c_str())};
        message->ReplyTo = sender;
    }

    // A malformed entry keeps the recipients found before it; the result is
    // not examined, only the counts below.
    if (*to != '\0') {
        message->ParseRecipients(to, RecipientKind::To);
    }
    if (*cc != '\0') {
        message->ParseRecipients(cc, RecipientKind::Cc);
    }
    if (*bcc != '\0') {
        message->ParseRecipients(bcc, RecipientKind::Bcc);
    }
    return message->GetRecipientCount(RecipientKind::Bcc) +
           message->GetRecipientCount(RecipientKind::To) +
           message->GetRecipientCount(RecipientKind::Cc);
}

PageRefusal JudgeServerAndRecipients(const OperatorPolicy& policy, const char* server,
                                     bool fixedServer, const CMailMessage& message,
                                     int recipients) {
    PageRefusal refusal;
    if (!fixedServer && !policy.AllowsServer(server)) {
        refusal.page = IDR_HTML_SERVER_REFUSED;
        refusal.first = server;
        return refusal;
    }
    // A bound of 0 means no limit. With a bound of 5, five recipients pass and six are refused,
    // the page showing 6 and 5.
    if (policy.MaxRecipients() != 0 && recipients > policy.MaxRecipients()) {
        refusal.page = IDR_HTML_TOO_MANY_RECIPIENTS;
        refusal.first.Format("%d", recipients);
        refusal.second.Format("%d", policy.MaxRecipients());
        return refusal;
    }
    // Comes after the count, so a form with too many recipients is refused before its addresses
    // are matched one by one.
    CString refused;
    if (FindRefusedRecipient(message, policy, &refused)) {
        refusal.page = IDR_HTML_RECIPIENT_REFUSED;
        refusal.first = refused;
    }
    return refusal;
}

}  // namespace larkpost
