// SendForm, the command for forms of today: a page that names one of the
// operator's forms (`form=NAME`) mails as that form says; without one,
// Send's nine fields with Send's meaning and checks (unless page-recipients
// is off). Either way every other field shown in the mail after the body,
// uploaded files attached, a honeypot field, and JSON answers for a page's
// fetch(). Reads its body itself, form-encoded or multipart, as it arrives.
// Everything it uses lives on this call's stack but a kept session, which the
// session pool lends it; any number of requests run it at once.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "gateway/bot_check_gate.h"
#include "gateway/defined_form.h"
#include "gateway/form/form_fields.h"
#include "gateway/form/form_reader.h"
#include "gateway/form_answer.h"
#include "gateway/form_mail_extension.h"
#include "gateway/policy/address_shapes.h"
#include "gateway/policy_snapshot.h"
#include "gateway/resource_ids.h"
#include "gateway/send_checks.h"
#include "gateway/send_guard.h"
#include "gateway/send_report.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/submission.h"
#include "gateway/templated_body.h"
#include "gateway/submission_keeping.h"
#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "platform/last_error.h"
#include "smtp/mail_client.h"

namespace {

// The files' bounds while the body is read, before the form it names is
// known: the largest that the global settings or any form allow. The form's
// own are checked once it is known.
larkpost::FormFileLimits WidestFileLimits(const larkpost::OperatorPolicy& policy) {
    larkpost::FormFileLimits limits{policy.Forms().MaxAttachments(),
                                    policy.Forms().MaxAttachmentBytes()};
    for (const larkpost::FormDefinition& form : policy.DefinedForms().All()) {
        limits.maxFiles = std::max(limits.maxFiles, form.files.MaxAttachments());
        limits.maxBytes = std::max(limits.maxBytes, form.files.MaxAttachmentBytes());
    }
    return limits;
}

// The form's own bounds on the files read: page 125 or 126 with the bound,
// or 0.
larkpost::PageRefusal CheckFormFiles(const larkpost::FormSettings& settings,
                                     const std::vector<larkpost::FormFile>& files) {
    larkpost::PageRefusal refusal;
    size_t bytes = 0;
    for (const larkpost::FormFile& file : files) {
        bytes += file.bytes;
    }
    if (files.size() > static_cast<size_t>(settings.MaxAttachments())) {
        refusal.page = IDR_HTML_TOO_MANY_ATTACHMENTS;
        refusal.first.Format("%d", settings.MaxAttachments());
    } else if (bytes > settings.MaxAttachmentBytes()) {
        refusal.page = IDR_HTML_ATTACHMENTS_TOO_LARGE;
        refusal.first.Format("%zu", settings.MaxAttachmentBytes());
    }
    return refusal;
}

// The bot check `check` (null: none is set) on the post for `formName`
// ("" for none), its proof taken out of `fields`: true when the Send may go
// on; else refused (403, or 503 when the check could not be made, which is
// logged with its reason), answered and reported. *outcome (when given)
// says how it went: "none", or the result's name.
bool PassBotCheck(const larkpost::BuiltBotCheck* check, std::string_view formName,
                  const larkpost::SendRequester& requester,
                  const std::vector<larkpost::WebOrigin>& origins, larkpost::SendFormFields* fields,
                  larkpost::SendReport& report, larkpost::FormAnswer& answer,
                  std::string* outcome = nullptr) {
    if (check == nullptr) {
        if (outcome != nullptr) {
            *outcome = "none";
        }
        return true;
    }
    const larkpost::BotCheckResult result =
        larkpost::RunBotCheck(*check, formName, requester.client, origins, fields);
    if (outcome != nullptr) {
        *outcome = larkpost::BotCheckOutcomeName(result.outcome);
    }
    if (result.IsPassed()) {
        return true;
    }
    const bool unavailable = result.outcome == larkpost::BotCheckOutcome::VerifierError;
    if (unavailable) {
        // The reason names what failed, never the visitor's token.
        const std::string line =
            "larkpost: bot check" +
            (formName.empty() ? std::string() : " of form " + std::string(formName)) +
            " could not be made for " + requester.client + ": " + result.reason + "\n";
        std::fputs(line.c_str(), stderr);
    }
    answer.RefuseBotCheck(unavailable);
    report.BotCheckRefused(unavailable ? IDR_HTML_BOT_CHECK_UNAVAILABLE : IDR_HTML_BOT_CHECK_FAILED,
                           unavailable);
    return false;
}

// What follows a defined form's submission sees of it: a new id and the
// time, the fields as the mail shows them, the files' names and sizes.
void DescribeSubmission(const larkpost::FormDefinition& defined,
                        const larkpost::SendRequester& requester,
                        const larkpost::SendFormFields& fields,
                        const std::vector<larkpost::FormFile>& files,
                        larkpost::Submission* submission) {
    submission->id = larkpost::NewSubmissionId();
    submission->timeMs = larkpost::SpoolNowMs();
    submission->form = defined.name;
    submission->client = requester.client;
    if (larkpost::FindFormField(fields, "subject") != nullptr) {
        submission->fields.push_back({"subject", fields.subject});
    }
    if (larkpost::FindFormField(fields, "body") != nullptr) {
        submission->fields.push_back({"body", fields.body});
    }
    for (larkpost::FormField& field : larkpost::DefinedFormTextFields(fields)) {
        submission->fields.push_back(std::move(field));
    }
    for (const larkpost::FormFile& file : files) {
        submission->files.push_back({file.fileName, file.contentType, file.bytes});
    }
    if (!defined.replyToField.empty()) {
        submission->visitorAddress = larkpost::DefinedFormVisitorAddress(defined, fields);
    }
}

// Attaches each uploaded file to `message`, its encoded text moved, not
// copied; the attachments returned must outlive the message's sending.
std::vector<std::unique_ptr<CMailAttachment>> AttachFormFiles(
    std::vector<larkpost::FormFile>& files, CMailMessage* message) {
    std::vector<std::unique_ptr<CMailAttachment>> attachments;
    for (larkpost::FormFile& file : files) {
        const CString name(std::string_view(file.fileName));
        attachments.push_back(larkpost::AdoptEncodedAttachment(
            name, name, CString(std::string_view(file.contentType)), std::move(file.encoded)));
        message->Attachments.Add(attachments.back().get());
    }
    return attachments;
}

}  // namespace

void CFormMailExtension::SendForm(CHttpServerContext* pCtxt) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    const std::shared_ptr<larkpost::SendRateLimiter>& RateLimiter = snapshot->rateLimiter;
    const bool fixedServer = !Policy.FixedServer().empty();
    const larkpost::SendRequester requester = larkpost::ReadSendRequester(pCtxt, Policy);
    larkpost::SendReport report(pCtxt);  // tells the host how this SendForm ended
    report.SetClient(requester.client);
    report.SetMailServer(fixedServer ? Policy.FixedServer().c_str() : "");
    larkpost::FormAnswer answer(pCtxt, Policy, requester);

    // The body first: what its reading refuses (its form, the files' bounds)
    // is refused before anything else is looked at.
    larkpost::FormSubmission form;
    if (const larkpost::FormReadRefusal refusal =
            larkpost::ReadFormSubmission(pCtxt, WidestFileLimits(Policy), &form);
        refusal.page != 0) {
        answer.Refuse(refusal.page, CString(refusal.first.c_str()));
        report.Refused(refusal.page);
        return;
    }
    larkpost::SendFormFields fields;
    larkpost::FieldRefusal fieldRefusal;
    // The form the page names, looked up before the fields are sorted: its
    // honeypot is the one that counts.
    bool formNamed = false;
    const larkpost::FormDefinition* defined = nullptr;
    for (const larkpost::FormField& field : form.fields) {
        if (larkpost::EqualNoCase(field.name, "form")) {
            formNamed = true;
            defined = Policy.DefinedForms().Find(field.value);
            break;
        }
    }
    const std::string& honeypot =
        defined != nullptr ? defined->files.Honeypot() : Policy.Forms().Honeypot();
    if (!larkpost::SortFormFields(std::move(form.fields), honeypot, &fields, &fieldRefusal)) {
        answer.Refuse(IDR_HTML_FIELD_REFUSED, CString(std::string_view(fieldRefusal.field)),
                      CString(fieldRefusal.reason.c_str()));
        report.Refused(IDR_HTML_FIELD_REFUSED);
        return;
    }
    if (formNamed) {
        if (defined == nullptr) {
            answer.Refuse(IDR_HTML_UNKNOWN_FORM, CString(std::string_view(fields.form)));
            report.Refused(IDR_HTML_UNKNOWN_FORM);
            return;
        }
        SendDefinedForm(Policy, RateLimiter.get(), snapshot->botChecks.get(), *defined, requester,
                        std::move(fields), std::move(form.files), report, answer);
        return;
    }
    if (!Policy.PageRecipientsAllowed()) {
        answer.Refuse(IDR_HTML_PAGE_RECIPIENTS_OFF);
        report.Refused(IDR_HTML_PAGE_RECIPIENTS_OFF);
        return;
    }
    if (const larkpost::PageRefusal refusal = CheckFormFiles(Policy.Forms(), form.files);
        refusal.page != 0) {
        answer.Refuse(refusal.page, refusal.first);
        report.Refused(refusal.page);
        return;
    }
    if (answer.IsUnreadableByCaller()) {
        answer.RefuseGuard({IDR_HTML_ORIGIN_REFUSED, 0});
        report.Refused(IDR_HTML_ORIGIN_REFUSED);
        return;
    }
    const char* server = fields.server.c_str();
    if (!fixedServer) {
        report.SetMailServer(server);
    }
    // Send's checks, in Send's order; a JSON answer redirects nowhere, so it
    // needs no okpage.
    if (const UINT page = larkpost::CheckSendFields(
            server, fields.okpage.c_str(), fields.from.c_str(), fixedServer, !answer.IsJson());
        page != 0) {
        answer.Refuse(page);
        report.Refused(page);
        return;
    }
    CMailMessage message;
    const int recipients =
        larkpost::AddressMessage(Policy, fields.from.c_str(), fields.to.c_str(), fields.cc.c_str(),
                                 fields.bcc.c_str(), &message);
    report.SetRecipients(recipients);
    if (recipients == 0) {
        answer.Refuse(IDR_HTML_NO_RECIPIENTS);
        report.Refused(IDR_HTML_NO_RECIPIENTS);
        return;
    }
    if (const larkpost::GuardVerdict verdict =
            larkpost::JudgePublicSend(Policy, RateLimiter.get(), requester);
        verdict.page != 0) {
        answer.RefuseGuard(verdict);
        report.Refused(verdict.page);
        return;
    }
    if (const larkpost::PageRefusal refusal =
            larkpost::JudgeServerAndRecipients(Policy, server, fixedServer, message, recipients);
        refusal.page != 0) {
        answer.Refuse(refusal.page, refusal.first, refusal.second);
        report.Refused(refusal.page);
        return;
    }
    // The proof that a person sent it, last before the mail is made: the
    // provider is asked only for a post that would otherwise go.
    if (!PassBotCheck(snapshot->botChecks ? snapshot->botChecks->For(nullptr) : nullptr, "",
                      requester, Policy.AllowedOrigins(), &fields, report, answer)) {
        return;
    }

    if (!fields.subjectprefix.empty()) {
        message.Subject = fields.subjectprefix.c_str();
    }
    message.Subject += fields.subject.c_str();
    message.SetBody(CString(larkpost::MailTextWithFields(fields.body, fields.extras)));
    // The message only points at them.
    const std::vector<std::unique_ptr<CMailAttachment>> attachments =
        AttachFormFiles(form.files, &message);

    // A bot filled the field no person sees: it is told the mail went, and
    // nothing goes.
    if (fields.honeypotFilled) {
        report.Honeypot();
        answer.Delivered(fields.okpage.c_str());
        return;
    }

    const char* mailServer = fixedServer ? Policy.FixedServer().c_str() : server;
    DWORD error = 0;
    CString reply;
    if (const UINT failed = DeliverReported(message, mailServer, report, &error, &reply)) {
        answer.Failed(failed, error, reply);
        return;
    }
    answer.Delivered(fields.okpage.c_str());
}

void CFormMailExtension::SendDefinedForm(
    const larkpost::OperatorPolicy& policy, larkpost::SendRateLimiter* limiter,
    const larkpost::PolicyBotChecks* botChecks, const larkpost::FormDefinition& defined,
    const larkpost::SendRequester& requester, larkpost::SendFormFields fields,
    std::vector<larkpost::FormFile> files, larkpost::SendReport& report,
    larkpost::FormAnswer& answer) {
    report.SetForm(defined.name);
    answer.UseForm(defined);
    if (const larkpost::PageRefusal refusal = larkpost::CheckDefinedFormFields(defined, fields);
        refusal.page != 0) {
        answer.Refuse(refusal.page, refusal.first, refusal.second);
        report.Refused(refusal.page);
        return;
    }
    if (const larkpost::PageRefusal refusal = CheckFormFiles(defined.files, files);
        refusal.page != 0) {
        answer.Refuse(refusal.page, refusal.first);
        report.Refused(refusal.page);
        return;
    }
    if (answer.IsUnreadableByCaller()) {
        answer.RefuseGuard({IDR_HTML_ORIGIN_REFUSED, 0});
        report.Refused(IDR_HTML_ORIGIN_REFUSED);
        return;
    }
    CMailMessage message;
    report.SetRecipients(larkpost::AddressDefinedForm(policy, defined, fields, &message));
    if (const larkpost::GuardVerdict verdict =
            larkpost::JudgePublicSend(policy, limiter, requester, &defined);
        verdict.page != 0) {
        answer.RefuseGuard(verdict);
        report.Refused(verdict.page);
        return;
    }
    larkpost::SubmissionStore* kept = RequestPolicy()->submissions.get();
    larkpost::Submission submission;
    if (!PassBotCheck(botChecks ? botChecks->For(&defined) : nullptr, defined.name, requester,
                      defined.origins, &fields, report, answer, &submission.botCheck)) {
        // A bot's verdict is kept flagged with keep-spam; a verifier that
        // failed is no verdict, and the visitor may send again.
        if (submission.botCheck == "failed" && defined.kept.KeepsSpam()) {
            DescribeSubmission(defined, requester, fields, files, &submission);
            larkpost::KeepSubmission(kept, defined, submission, larkpost::SubmissionFlag::Refused,
                                     larkpost::KeptFileBytes(defined, files));
        }
        return;
    }
    DescribeSubmission(defined, requester, fields, files, &submission);
    // Before the files' text moves into the mail.
    const std::vector<std::string> fileBytes = larkpost::KeptFileBytes(defined, files);

    // The prefix and the visitor's subject, one blank between.
    message.Subject = defined.subjectPrefix.c_str();
    if (!defined.subjectPrefix.empty() && !fields.subject.empty()) {
        message.Subject += " ";
    }
    message.Subject += fields.subject.c_str();
    // The form's templates make the body when it has any; else the text of
    // the fields as ever.
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::FormMailTemplates* templates =
        snapshot->mailTemplates != nullptr ? snapshot->mailTemplates->Find(defined.name) : nullptr;
    if (!larkpost::SetTemplatedBody(templates, submission, &message)) {
        message.SetBody(CString(
            larkpost::MailTextWithFields(fields.body, larkpost::DefinedFormTextFields(fields))));
    }
    // The message only points at them.
    const std::vector<std::unique_ptr<CMailAttachment>> attachments =
        AttachFormFiles(files, &message);

    // A bot filled the form's honeypot (its own, or the global one it takes):
    // it is told the mail went, and nothing goes.
    if (fields.honeypotFilled) {
        report.Honeypot();
        larkpost::KeepSubmission(kept, defined, submission, larkpost::SubmissionFlag::Honeypot,
                                 fileBytes);
        answer.Delivered(defined.okpage.c_str());
        return;
    }

    DWORD error = 0;
    CString reply;
    if (const UINT failed =
            DeliverReported(message, policy.FixedServer().c_str(), report, &error, &reply,
                            SubmissionRows(defined, submission, fileBytes))) {
        answer.Failed(failed, error, reply);
        return;
    }
    FollowSubmission(defined, submission);
    answer.Delivered(defined.okpage.c_str());
}
