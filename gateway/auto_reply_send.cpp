// A defined form's auto-reply, joined to the module: the ledger's claim, the
// mail made from the operator's template and subject only, and its commit to
// the spool with an empty envelope sender (RFC 3834: nothing bounces back).
#include <cstdio>
#include <string>

#include "gateway/auto_reply/auto_reply_rule.h"
#include "gateway/form_mail_extension.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/submission.h"
#include "message/mail_message.h"
#include "smtp/mail_client.h"

namespace {

// The auto-reply's mail: the usual header with RFC 3834's mark added.
class AutoReplyMessage : public CMailMessage {
  public:
    CString BuildHeader() const override {
        return CString(larkpost::WithAutoReplyLines(CMailMessage::BuildHeader().View()));
    }
    CString BuildSevenBitHeader() const override {
        return CString(larkpost::WithAutoReplyLines(CMailMessage::BuildSevenBitHeader().View()));
    }
};

void LogNotQueued(const std::string& form, const std::string& reason) {
    const std::string line =
        "larkpost: auto-reply of the form " + form + ": not queued: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace

void CFormMailExtension::SendAutoReply(const larkpost::FormDefinition& form,
                                       const larkpost::Submission& submission) {
    using larkpost::AutoReplyOutcome;
    const auto count = [this](AutoReplyOutcome outcome) {
        AutoReplyOutcomes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    };
    switch (larkpost::JudgeAutoReply(form.autoReply, submission.visitorAddress)) {
        case larkpost::AutoReplyVerdict::None:
            return;
        case larkpost::AutoReplyVerdict::NoAddress:
            count(AutoReplyOutcome::NoAddress);
            return;
        case larkpost::AutoReplyVerdict::Claim:
            break;
    }
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::AutoReplies* replies = snapshot->autoReplies.get();
    const larkpost::MailTemplate* text =
        replies != nullptr ? replies->TemplateFor(form.name) : nullptr;
    if (text == nullptr || snapshot->spool == nullptr) {
        // The policy refuses such a form; a snapshot made otherwise sends none.
        LogNotQueued(form.name, "no template or no spool");
        count(AutoReplyOutcome::Failed);
        return;
    }
    try {
        const int64_t now = larkpost::SpoolNowMs();
        std::string reason;
        switch (replies->Ledger().Claim(form.name, submission.visitorAddress, now,
                                        form.autoReply.IntervalMs(), &reason)) {
            case larkpost::AutoReplyClaim::Suppressed:
                count(AutoReplyOutcome::Suppressed);
                return;
            case larkpost::AutoReplyClaim::Failed:
                LogNotQueued(form.name, "the ledger: " + reason);
                count(AutoReplyOutcome::Failed);
                return;
            case larkpost::AutoReplyClaim::Granted:
                break;
        }
        const larkpost::OperatorPolicy& policy = snapshot->policy;
        AutoReplyMessage message;
        message.From = CMailAddress(
            CString(), CString(larkpost::AutoReplyFrom(policy.Relay().Sender(), form.to)));
        message.AddRecipient(CMailAddress(CString(), CString(submission.visitorAddress)),
                             RecipientKind::To);
        message.Subject = CString(form.autoReply.Subject());
        // The template's text with the submission's id, time and form only:
        // nothing the visitor wrote.
        message.SetBody(text->Render(submission, false));

        larkpost::SpooledMessage spooled;
        spooled.form = form.name;
        spooled.server = policy.FixedServer();
        spooled.createdMs = now;
        spooled.sender = "";  // MAIL FROM:<>
        spooled.recipients.push_back(submission.visitorAddress);
        int64_t id = 0;
        if (!larkpost::RenderStoredText(message, &spooled.text)) {
            reason = "the message can't be rendered";
        } else if (snapshot->spool->Commit(spooled, &id, &reason)) {
            count(AutoReplyOutcome::Sent);
            WakeSpoolDelivery();
            return;
        }
        // Not queued: the next submission within the interval may have one.
        replies->Ledger().Release(form.name, submission.visitorAddress, now);
        LogNotQueued(form.name, "the spool: " + reason);
        count(AutoReplyOutcome::Failed);
    } catch (...) {
        LogNotQueued(form.name, "out of memory");
        count(AutoReplyOutcome::Failed);
    }
}
