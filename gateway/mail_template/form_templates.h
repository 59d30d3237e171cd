// The mail templates of one policy's forms: each form's text and HTML
// template, read from the files its section names when the policy's
// snapshot is built (at start-up, --check and every reload). Immutable once
// loaded; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/mail_template/mail_template.h"
#include "gateway/policy/form_definitions.h"

namespace larkpost {

struct FormMailTemplates {
    std::shared_ptr<const MailTemplate> text;  // null: none
    std::shared_ptr<const MailTemplate> html;  // null: none
};

class FormTemplates {
  public:
    // Reads every template `forms` name. Null with *line (the policy line of
    // the setting) and *reason ("the form "F": html-template FILE, line N:
    // why") for the first that cannot be read or does not parse.
    static std::shared_ptr<const FormTemplates> Load(const FormDefinitions& forms, int* line,
                                                     std::string* reason);

    // The templates of form `name`, or null when it has none.
    const FormMailTemplates* Find(std::string_view name) const;

  private:
    std::map<std::string, FormMailTemplates, std::less<>> m_forms;
};

}  // namespace larkpost
