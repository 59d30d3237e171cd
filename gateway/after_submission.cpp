// What comes with an operator's form's submission: the rows that commit with
// its mail in the spool's transaction (its stored copy, its webhooks), so
// that the mail, the copy and the webhooks are kept together or not at all;
// and what follows once they have (the webhooks' threads woken, the
// auto-reply). Each is the form's own setting.
#include "gateway/form_mail_extension.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/submission.h"
#include "gateway/submission_keeping.h"

std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>>
CFormMailExtension::SubmissionRows(const larkpost::FormDefinition& form,
                                   const larkpost::Submission& submission,
                                   const std::vector<std::string>& fileBytes) {
    std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> rows;
    if (auto kept = larkpost::KeptSubmissionWrite(form, submission, fileBytes)) {
        rows.push_back(std::move(kept));
    }
    if (auto webhooks = WebhookWrite(form, submission)) {
        rows.push_back(std::move(webhooks));
    }
    return rows;
}

void CFormMailExtension::FollowSubmission(const larkpost::FormDefinition& form,
                                          const larkpost::Submission& submission) {
    WakeWebhooks(form);
    SendAutoReply(form, submission);
}
