// The body of a defined form's mail made from the form's templates: the
// text template's rendering as the text/plain body, the HTML template's as
// an HTML alternative beside it, or alone as a text/html body. The join of
// gateway/mail_template to the message; the request's thread.
#pragma once

#include "gateway/mail_template/form_templates.h"
#include "gateway/submission.h"
#include "message/mail_message.h"

namespace larkpost {

// Sets `message`'s body from `templates` (null, or with neither template:
// false, the message untouched) rendered for `submission`.
bool SetTemplatedBody(const FormMailTemplates* templates, const Submission& submission,
                      CMailMessage* message);

}  // namespace larkpost
