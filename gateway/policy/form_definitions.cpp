// The operator's forms: reading their sections, and finding one by name.
#include "gateway/policy/form_definitions.h"

#include "gateway/policy/address_shapes.h"

namespace larkpost {
namespace {

// Turns the policy's form sections into a list of forms and looks one up by name. Begin checks a
// section's header and appends an empty form; each Apply then writes one setting into the last
// form of the list, so a section's lines must follow its Begin. After the last line, Finish tests
// each form and fills what it left unset from the global values. LoadSecrets comes after that,
// because inheriting brings over the names of secret files but not the secrets. Failures return
// false with a reason, and the two closing steps also give the line at fault.
constexpr std::string_view kSectionWord = "form";
constexpr size_t kMaxFieldNameBytes = 128;  // as a form's own field may be named

// The fields a page may not send with a form: the form sets them.
constexpr std::string_view kFieldsTheFormSets[] = {"to", "cc", "bcc", "server", "okpage"};

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// A field name a form carries and a policy line can name: printable ASCII
// without blanks, "=", "&" or ",".
bool IsFieldName(std::string_view text) {
    // 128 bytes pass and 129 don't. The empty name is refused here too, which is how a stray comma
    // in a required list is caught.
    if (text.empty() || text.size() > kMaxFieldNameBytes) {
        return false;
    }
    for (const char ch : text) {
        // Bytes of 0x80 and up are refused whether char is signed or not: as negative values they
        // fall under the first test, as positive ones under the second. A UTF-8 name with an
        // accent therefore never passes.
        if (ch <= 0x20 || ch >= 0x7F || ch == '=' || ch == '&' || ch == ',') {
            return false;
        }
    }
    return true;
}

// Guards a setting that may stand once in a section. `seenLine` holds 0 until the first use, then
// that line's number, which a repeat reports and leaves unchanged. The line is noted before the
// caller checks the value, so a refused value counts as set too.
bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine) +
                  " in this form";
        return false;
    }
    *seenLine = line;
    return true;
}

}  // namespace

bool IsFormName(std::string_view text) {
    if (text.empty() || text.size() > kMaxFormNameBytes) {
        return false;
    }
    for (const char ch : text) {
        // The ranges are spelled out, so the locale can't widen the set of letters.
        const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
        const bool digit = ch >= '0' && ch <= '9';
        if (!letter && !digit && ch != '_' && ch != '-') {
            return false;
        }
    }
    return true;
}

const FormDefinition* FormDefinitions::Find(std::string_view name) const {
    // A scan in the order defined, over at most kMaxForms entries. The comparison is exact, so
    // "Contact" and "contact" are two forms. The result points into the vector: a later Begin may
    // move the forms and leave it dangling.
    for (const FormDefinition& form : m_forms) {
        if (form.name == name) {
            return &form;
        }
    }
    return nullptr;
}

// Apply has a branch for each name accepted here or in IsPerForm. A new setting has to be added in
// both places, and in kNames, which is plain text for the error message and isn't derived from
// this test.
bool FormDefinitionsReader::IsFormOnly(std::string_view name) {
    return name == "to" || name == "cc" || name == "bcc" || name == "subject-prefix" ||
           name == "okpage" || name == "errorpage" || name == "required" ||
           name == "reply-to-field" || name == "text-template" || name == "html-template" ||
           AutoReplySettingsReader::Knows(name) ||
           WebhookSettingsReader::Knows(name);
}

bool FormDefinitionsReader::IsPerForm(std::string_view name) {
    return name == "allow-origin" || name == "send-rate" || FormSettingsReader::Knows(name) ||
           BotCheckSettingsReader::Knows(name) || SubmissionSettingsReader::Knows(name);
}

bool FormDefinitionsReader::Begin(int line, std::string_view header, std::string* reason) {
    std::string_view rest = header;
    // The size test must come before the index, since a bare "form" has no character after the
    // word. "form contact" passes; "forms contact" fails for want of a blank, and so does a header
    // that starts with one.
    if (rest.substr(0, kSectionWord.size()) != kSectionWord || rest.size() == kSectionWord.size() ||
        !IsBlank(rest[kSectionWord.size()])) {
        std::string section = "[";
        section.append(header);
        section += ']';
        *reason = "a section is [form NAME], not " + Quoted(section);
        return false;
    }
    rest.remove_prefix(kSectionWord.size());
    // Blanks around the name are dropped, so "form   contact " gives "contact". Blanks inside it
    // stay and fail IsFormName, as does a header with nothing but blanks after the word.
    while (!rest.empty() && IsBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && IsBlank(rest.back())) {
        rest.remove_suffix(1);
    }
    if (!IsFormName(rest)) {
        *reason = "a form's name is 1 to " + std::to_string(kMaxFormNameBytes) +
                  " of A-Z, a-z, 0-9, _ and -, not " + Quoted(rest);
        return false;
    }
    if (const FormDefinition* earlier = m_forms->Find(rest)) {
        *reason = "the form " + Quoted(rest) + " is already defined on line " +
                  std::to_string(earlier->line);
        return false;
    }
    // Tested before the append, so the list holds 64 forms at most and the 65th section is
    // refused.
    if (m_forms->m_forms.size() == static_cast<size_t>(kMaxForms)) {
        *reason = "more than " + std::to_string(kMaxForms) + " forms";
        return false;
    }
    FormDefinition form;
    form.name = std::string(rest);
    form.line = line;
    m_forms->m_forms.push_back(std::move(form));
    // The reader is reused for every section, so these lines go back to 0; otherwise a second
    // form's okpage would be refused as a repeat of the first one's. The template lines need no
    // reset because they live in the new form itself.
    m_rateLine = m_subjectPrefixLine = m_okpageLine = m_errorpageLine = 0;
    m_requiredLine = m_replyToLine = 0;
    return true;
}

bool FormDefinitionsReader::Apply(int line, std::string_view name, std::string_view value,
                                  std::string* reason) {
    // The open section is simply the last form, so a Begin must have succeeded first: back() on an
    // empty vector is undefined.
    FormDefinition& form = m_forms->m_forms.back();
    if (name == "to" || name == "cc" || name == "bcc") {
        std::string_view local;
        std::string_view domain;
        // The two parts are only a test of the shape; the address is kept as written. There is no
        // Once here, so each further line adds a recipient, and a repeated address is kept twice.
        if (!SplitAddress(value, &local, &domain)) {
            *reason =
                std::string(name) + " wants one address (team@example.org), not " + Quoted(value);
            return false;
        }
        (name == "to" ? form.to : name == "cc" ? form.cc : form.bcc).emplace_back(value);
        return true;
    }
    if (name == "subject-prefix") {
        if (!Once(&m_subjectPrefixLine, line, name, reason)) {
            return false;
        }
        form.subjectPrefix = std::string(value);
        return true;
    }
    if (name == "okpage" || name == "errorpage") {
        const bool ok = name == "okpage";
        if (!Once(ok ? &m_okpageLine : &m_errorpageLine, line, name, reason)) {
            return false;
        }
        WebOrigin origin;
        // The origin is discarded, as only the URL's validity matters here. A URL of 2048 bytes
        // passes, one of 2049 doesn't.
        if (!OriginOfUrl(value, &origin) || value.size() > kMaxRedirectBytes) {
            *reason = std::string(name) +
                      " wants an absolute http or https URL (https://www.example.org/thanks), "
                      "not " +
                      Quoted(value);
            return false;
        }
        (ok ? form.okpage : form.errorpage) = std::string(value);
        return true;
    }
    if (name == "required") {
        if (!Once(&m_requiredLine, line, name, reason)) {
            return false;
        }
        std::string_view rest = value;
        // Takes one name a round. For "name,email" the comma is at 4, so "name" is stored and five
        // characters go; the next find gives npos, substr takes the whole "email", and the loop
        // returns. "name," leaves an empty last name and "name, email" one with a blank, and both
        // are refused. Names stored before a refusal stay in the list.
        while (true) {
            const size_t comma = rest.find(',');
            const std::string_view field = rest.substr(0, comma);
            if (!IsFieldName(field)) {
                *reason = "required wants field names joined by commas (name,email), not " +
                          Quoted(value);
                return false;
            }
            form.required.emplace_back(field);
            if (comma == std::string_view::npos) {
                return true;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    if (name == "reply-to-field") {
        if (!Once(&m_replyToLine, line, name, reason)) {
            return false;
        }
        if (!IsFieldName(value)) {
            *reason = "reply-to-field wants a form field's name, not " + Quoted(value);
            return false;
        }
        // Compared without regard to case, so "To" is refused like "to".
        for (const std::string_view refused : kFieldsTheFormSets) {
            if (EqualNoCase(value, refused)) {
                *reason = "reply-to-field can't be " + Quoted(refused) +
                          ": a page may not send that field to a form";
                return false;
            }
        }
        form.replyToField = std::string(value);
        return true;
    }
    if (name == "text-template" || name == "html-template") {
        const bool text = name == "text-template";
        if (!Once(text ? &form.textTemplateLine : &form.htmlTemplateLine, line, name, reason)) {
            return false;
        }
        if (value.front() != '/') {
            *reason = std::string(name) + " wants an absolute path, not " + Quoted(value);
            return false;
        }
        (text ? form.textTemplateFile : form.htmlTemplateFile) = std::string(value);
        return true;
    }
    if (name == "allow-origin") {
        WebOrigin origin;
        if (!ParseOrigin(value, &origin)) {
            *reason =
                "allow-origin wants an origin, http or https, a host and maybe a port, "
                "no path (https://www.example.org), not " +
                Quoted(value);
            return false;
        }
        form.origins.push_back(std::move(origin));
        // Marks the list as the form's own, which makes Finish leave it alone. The global origins
        // are thus replaced, not added to: a form naming one origin accepts none of the global
        // ones.
        form.ownOrigins = true;
        return true;
    }
    if (name == "send-rate") {
        if (!Once(&m_rateLine, line, name, reason)) {
            return false;
        }
        if (!ParseSendRate(value, &form.clientRate, reason)) {
            *reason = "send-rate " + *reason;
            return false;
        }
        form.ownRate = true;
        return true;
    }
    if (AutoReplySettingsReader::Knows(name)) {
        // The reader is a temporary made for this one line, as in the branches below, so whatever
        // must last from line to line has to be kept in the form's settings.
        return AutoReplySettingsReader(&form.autoReply).Apply(line, name, value, reason);
    }
    if (FormSettingsReader::Knows(name)) {
        return FormSettingsReader(&form.files).Apply(line, name, value, reason);
    }
    if (BotCheckSettingsReader::Knows(name)) {
        return BotCheckSettingsReader(&form.botCheck).Apply(line, name, value, reason);
    }
    if (SubmissionSettingsReader::Knows(name)) {
        return SubmissionSettingsReader(&form.kept).Apply(line, name, value, reason);
    }
    if (WebhookSettingsReader::Knows(name)) {
        return WebhookSettingsReader(&form.webhooks).Apply(line, name, value, reason);
    }
    *reason = Quoted(name) +
              " is a global setting: it goes before the first [form] section (a form takes " +
              kNames + ", " + WebhookSettingsReader::kNames + ", allow-origin, send-rate, " +
              FormSettingsReader::kNames + ", " + BotCheckSettingsReader::kNames + ", " +
              SubmissionSettingsReader::kNames + ")";
    return false;
}

// Changes the forms as it checks them, and stops at the first fault: forms before it are then
// already filled in, those after it untouched. The order of steps within a form matters, because
// some checks concern its own settings and others the merged ones.
bool FormDefinitionsReader::Finish(bool relaySender, bool spoolOn,
                                   const std::vector<WebOrigin>& origins,
                                   const SendRate& clientRate, const FormSettings& files,
                                   const BotCheckSettings& botCheck, const SubmissionSettings& kept,
                                   int* line, std::string* reason) {
    for (FormDefinition& form : m_forms->m_forms) {
        if (form.to.empty()) {
            *line = form.line;
            *reason = "the form " + Quoted(form.name) + " has no to: it needs at least one";
            return false;
        }
        // Without a relay sender the visitor's address is the only From there can be, so the form
        // must name the field that holds it.
        if (!relaySender && form.replyToField.empty()) {
            *line = form.line;
            *reason = "the form " + Quoted(form.name) +
                      " has no From: set the relay's sender, or a reply-to-field whose address "
                      "the mail comes from";
            return false;
        }
        if (!form.ownOrigins) {
            form.origins = origins;
        }
        if (!form.ownRate) {
            form.clientRate = clientRate;
        }
        form.files.InheritUnset(files);
        form.botCheck.InheritUnset(botCheck);
        // Must run before the global settings are merged in: it is the form's own storage settings
        // that need the spool, and after InheritUnset they could not be told from global ones.
        if (!SubmissionSettingsReader::Finish(form.kept, spoolOn, line, reason)) {
            *reason = "the form " + Quoted(form.name) + ": " + *reason;
            return false;
        }
        form.kept.InheritUnset(kept);
        // The bot check is judged after its merge, so a form that chooses a check may rely on a
        // key file set globally. Webhook settings have no global counterpart and are judged as
        // they stand.
        if (!BotCheckSettingsReader::Finish(form.botCheck, line, reason) ||
            !WebhookSettingsReader::Finish(form.webhooks, line, reason)) {
            *reason = "the form " + Quoted(form.name) + ": " + *reason;
            return false;
        }
        // Comes last because it takes the bot check and the rate in their final form, inherited or
        // own.
        if (!AutoReplySettingsReader::CheckAutoReply(form.autoReply, form.line, form.replyToField,
                                                     form.botCheck, form.clientRate, spoolOn, line,
                                                     reason)) {
            *reason = "the form " + Quoted(form.name) + ": " + *reason;
            return false;
        }
    }
    return true;
}

bool FormDefinitionsReader::LoadSecrets(FormDefinitions* forms, int* line, std::string* reason) {
    for (FormDefinition& form : forms->m_forms) {
        // Each form reads its files itself, even where several inherited the same one. The reason
        // isn't prefixed with the form's name as in Finish; the line locates the setting.
        if (!BotCheckSettingsReader::LoadSecrets(&form.botCheck, line, reason) ||
            !WebhookSettingsReader::LoadSecret(&form.webhooks, line, reason)) {
            return false;
        }
    }
    return true;
}

}  // namespace larkpost
