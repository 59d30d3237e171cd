// What follows an operator's form's submission once its mail is delivered
// or committed to the spool: each step here is the form's own setting, and
// none of them can change what the visitor is answered.
#include "gateway/form_mail_extension.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/submission.h"
#include "gateway/submission_keeping.h"

void CFormMailExtension::FollowSubmission(const larkpost::FormDefinition& form,
                                          const larkpost::Submission& submission,
                                          const std::vector<std::string>& fileBytes) {
    larkpost::KeepSubmission(RequestPolicy()->submissions.get(), form, submission,
                             larkpost::SubmissionFlag::Mailed, fileBytes);
    EnqueueWebhooks(form, submission);
    SendAutoReply(form, submission);
}
