// SendForm, the command for forms of today: Send's nine fields with Send's
// meaning and checks, every other field shown in the mail after the body,
// uploaded files attached, a honeypot field, and JSON answers for a page's
// fetch(). Reads its body itself, form-encoded or multipart, as it arrives.
// Everything it uses lives on this call's stack but a kept session, which the
// session pool lends it; any number of requests run it at once.
#include <memory>
#include <vector>

#include "gateway/form/form_fields.h"
#include "gateway/form/form_reader.h"
#include "gateway/form_answer.h"
#include "gateway/form_mail_extension.h"
#include "gateway/resource_ids.h"
#include "gateway/send_checks.h"
#include "gateway/send_guard.h"
#include "gateway/send_report.h"
#include "message/mail_attachment.h"
#include "message/mail_message.h"
#include "platform/last_error.h"
#include "smtp/mail_client.h"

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
    const larkpost::FormFileLimits limits{Policy.Forms().MaxAttachments(),
                                          Policy.Forms().MaxAttachmentBytes()};
    if (const larkpost::FormReadRefusal refusal =
            larkpost::ReadFormSubmission(pCtxt, limits, &form);
        refusal.page != 0) {
        answer.Refuse(refusal.page, CString(refusal.first.c_str()));
        report.Refused(refusal.page);
        return;
    }
    larkpost::SendFormFields fields;
    larkpost::FieldRefusal fieldRefusal;
    if (!larkpost::SortFormFields(std::move(form.fields), Policy.Forms().Honeypot(), &fields,
                                  &fieldRefusal)) {
        answer.Refuse(IDR_HTML_FIELD_REFUSED, CString(std::string_view(fieldRefusal.field)),
                      CString(fieldRefusal.reason.c_str()));
        report.Refused(IDR_HTML_FIELD_REFUSED);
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

    if (!fields.subjectprefix.empty()) {
        message.Subject = fields.subjectprefix.c_str();
    }
    message.Subject += fields.subject.c_str();
    message.SetBody(CString(larkpost::MailTextWithFields(fields.body, fields.extras)));
    std::vector<std::unique_ptr<CMailAttachment>> attachments;  // the message only points at them
    for (larkpost::FormFile& file : form.files) {
        const CString name(std::string_view(file.fileName));
        attachments.push_back(larkpost::AdoptEncodedAttachment(
            name, name, CString(std::string_view(file.contentType)), std::move(file.encoded)));
        message.Attachments.Add(attachments.back().get());
    }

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
        if (answer.IsJson()) {
            answer.FailedAsJson(failed, error, reply);
        } else {
            WriteErrorPage(pCtxt, failed, error, reply);
        }
        return;
    }
    answer.Delivered(fields.okpage.c_str());
}
