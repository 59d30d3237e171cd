/*
 * Renders a form's templates with one submission's values and sets the mail's body from them: the
 * text with any HTML beside it, or the HTML alone, flagged as HTML so that it isn't sent as plain
 * text.
 */
#include "gateway/templated_body.h"

namespace larkpost {

bool SetTemplatedBody(const FormMailTemplates* templates, const Submission& submission,
                      CMailMessage* message) {
    if (templates == nullptr || (templates->text == nullptr && templates->html == nullptr)) {
        return false;
    }
    const TemplateValues values(submission);
    if (templates->text != nullptr) {
        message->SetBody(std::string_view(templates->text->Render(values)));
        if (templates->html != nullptr) {
            message->SetHtmlAlternative(templates->html->Render(values));
        }
    } else {
        message->SetBody(std::string_view(templates->html->Render(values)));
        message->BodyIsHtml = true;
    }
    return true;
}

}  // namespace larkpost
