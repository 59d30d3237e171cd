// The forms an operator defines in the policy, one `[form NAME]` section
// each: the recipients, the subject's prefix, the pages a visitor is sent to,
// the fields that must be filled and the field that holds the visitor's
// address, the mail's templates, and the public-form settings a form may set for itself (origins,
// rate, files, honeypot), the global ones where it sets none. Part of the
// immutable policy; read by any request thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/policy/auto_reply_settings.h"
#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/form_settings.h"
#include "gateway/policy/origins.h"
#include "gateway/policy/rates.h"
#include "gateway/policy/submission_settings.h"
#include "gateway/policy/webhook_settings.h"

namespace larkpost {

constexpr size_t kMaxFormNameBytes = 64;    // a name goes into a metrics label
constexpr int kMaxForms = 64;               // each may keep a rate table of its own
constexpr size_t kMaxRedirectBytes = 2048;  // an okpage or errorpage the host redirects to

// 1 to kMaxFormNameBytes of A-Z a-z 0-9 "_" "-".
bool IsFormName(std::string_view text);

struct FormDefinition {
    std::string name;
    int line = 0;                          // the line of its section
    std::vector<std::string> to, cc, bcc;  // plain addresses, as written
    std::string subjectPrefix;  // before the visitor's subject, a blank between (blanks allowed)
    std::string okpage;         // "" : answered with the module's own page
    std::string errorpage;      // "" : the failure's own page
    std::vector<std::string> required;  // field names, as written
    std::string replyToField;           // "" : no Reply-To from the visitor
    // The mail's Mustache templates (absolute paths; "" : none), read with
    // the snapshot (gateway/mail_template), and the lines that set them.
    std::string textTemplateFile, htmlTemplateFile;
    int textTemplateLine = 0, htmlTemplateLine = 0;

    // Its own or the global value (see ApplyGlobals).
    std::vector<WebOrigin> origins;
    SendRate clientRate;
    bool ownRate = false;     // send-rate set in the section: buckets of its own
    bool ownOrigins = false;  // allow-origin set in the section
    FormSettings files;
    BotCheckSettings botCheck;  // its own settings over the global ones, secrets read
    SubmissionSettings kept;    // what of its submissions is stored, and how long
    AutoReplySettings autoReply;  // none unless auto-reply-template is set
    WebhookSettings webhooks;   // its own only; the key read
};

// Every form of one policy, in the order defined.
class FormDefinitions {
  public:
    bool IsEmpty() const { return m_forms.empty(); }
    const std::vector<FormDefinition>& All() const { return m_forms; }

    // The form called `name` (exactly), or null.
    const FormDefinition* Find(std::string_view name) const;

  private:
    friend class FormDefinitionsReader;
    std::vector<FormDefinition> m_forms;
};

// The sections as the policy parser meets them: a section's first line, then
// each of its settings. One policy being read at a time.
class FormDefinitionsReader {
  public:
    explicit FormDefinitionsReader(FormDefinitions* forms) : m_forms(forms) {}

    // Whether `name` is a setting only a section takes (to, cc, bcc,
    // subject-prefix, okpage, errorpage, required, reply-to-field,
    // text-template, html-template, the auto-reply's settings), and
    // whether it is one a section may set for itself in place of the global
    // one (allow-origin, send-rate, honeypot, max-attachments,
    // max-attachment-bytes, the bot check's settings, the stored
    // submissions' settings). The webhook settings are a section's only.
    static bool IsFormOnly(std::string_view name);
    static bool IsPerForm(std::string_view name);
    static constexpr const char* kNames =
        "to, cc, bcc, subject-prefix, okpage, errorpage, required, reply-to-field, "
        "text-template, html-template, auto-reply-template, auto-reply-subject, "
        "auto-reply-interval";

    // `header` is the text between "[" and "]" on `line`; false with the
    // reason unless it is "form NAME" with a new name.
    bool Begin(int line, std::string_view header, std::string* reason);

    // Applies `name = value` from `line` to the open section; false with the
    // reason for a setting no section takes.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line: each form has a `to` and a From (the relay's
    // `sender` when `relaySender`, else its reply-to-field), and where it
    // sets none of its own takes the global `origins`, `clientRate`,
    // `files` and bot check settings, and has the key or secret file the
    // check it then names needs; a form with an auto-reply has what it
    // needs (AutoReplySettingsReader::CheckAutoReply, `spoolOn` whether the
    // policy sets spool). False with the line of the form (or of the
    // setting) at fault.
    // So too the global stored submissions' settings `kept`; a form that
    // sets any of its own, or an auto-reply, needs `spoolOn`.
    bool Finish(bool relaySender, bool spoolOn, const std::vector<WebOrigin>& origins,
                const SendRate& clientRate, const FormSettings& files,
                const BotCheckSettings& botCheck, const SubmissionSettings& kept, int* line,
                std::string* reason);

    // Reads the key and secret files each form's bot check names
    // (BotCheckSettingsReader::LoadSecrets) and its webhook secret
    // (WebhookSettingsReader::LoadSecret). False with the line and reason.
    static bool LoadSecrets(FormDefinitions* forms, int* line, std::string* reason);

  private:
    FormDefinitions* m_forms;
    int m_rateLine = 0;
    int m_subjectPrefixLine = 0;
    int m_okpageLine = 0;
    int m_errorpageLine = 0;
    int m_requiredLine = 0;
    int m_replyToLine = 0;
};

}  // namespace larkpost
