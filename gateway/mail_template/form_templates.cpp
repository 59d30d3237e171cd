/*
 * Loads the templates that the policy's forms name and looks them up by form name. Load is all or
 * nothing: the first file that fails ends it with null, a policy line and a reason, so a caller
 * never gets a partly filled set.
 */
#include "gateway/mail_template/form_templates.h"

namespace larkpost {

std::shared_ptr<const FormTemplates> FormTemplates::Load(const FormDefinitions& forms, int* line,
                                                         std::string* reason) {
    auto loaded = std::make_shared<FormTemplates>();
    for (const FormDefinition& form : forms.All()) {
        const struct {
            const char* setting;
            const std::string& path;
            int settingLine;
            TemplateKind kind;
            std::shared_ptr<const MailTemplate> FormMailTemplates::*slot;
        } kFiles[] = {
            {"text-template", form.textTemplateFile, form.textTemplateLine, TemplateKind::Text,
             &FormMailTemplates::text},
            {"html-template", form.htmlTemplateFile, form.htmlTemplateLine, TemplateKind::Html,
             &FormMailTemplates::html},
        };
        FormMailTemplates templates;
        for (const auto& file : kFiles) {
            if (file.path.empty()) {
                continue;
            }
            int faultLine = 0;
            std::string why;
            // The member pointer in the file's row picks the slot, so one loop serves both the
            // text and the HTML template.
            templates.*file.slot = MailTemplate::Load(file.path, file.kind, &faultLine, &why);
            // A `faultLine` still 0 means the failure has no line in the template, and the message
            // then leaves out ", line N".
            if (templates.*file.slot == nullptr) {
                *line = file.settingLine;
                *reason = "the form \"" + form.name + "\": " + file.setting + " " + file.path +
                          (faultLine > 0 ? ", line " + std::to_string(faultLine) : "") + ": " + why;
                return nullptr;
            }
        }
        // A form without templates gets no entry, which is why Find's null means "none" and a
        // found entry has at least one of the two.
        if (templates.text != nullptr || templates.html != nullptr) {
            loaded->m_forms.emplace(form.name, std::move(templates));
        }
    }
    return loaded;
}

const FormMailTemplates* FormTemplates::Find(std::string_view name) const {
    // The map's std::less<> compares a string_view directly, so no std::string is built for the
    // lookup. The pointer returned points into the map and lasts only as long as this object.
    const auto found = m_forms.find(name);
    return found == m_forms.end() ? nullptr : &found->second;
}

}  // namespace larkpost
