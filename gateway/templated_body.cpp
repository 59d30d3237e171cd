#include "gateway/templated_body.h"

namespace larkpost {

bool SetTemplatedBody(const FormMailTemplates* templates, const Submission& submission,
                      CMailMessage* message) {
    if (templates == nullptr || (templates->text == nullptr && templates->html == nullptr)) {
        return false;
    }
    if (templates->text != nullptr) {
        message->SetBody(std::string_view(templates->text->Render(submission)));
        if (templates->html != nullptr) {
            message->SetHtmlAlternative(templates->html->Render(submission));
        }
    } else {
        message->SetBody(std::string_view(templates->html->Render(submission)));
        message->BodyIsHtml = true;
    }
    return true;
}

}  // namespace larkpost
