/*
 * Sorts a submission's decoded fields into named slots, the honeypot flag and a list of extras,
 * then looks them up and writes extras out as mail text. SortFormFields records in the given list
 * which known names came, and FindFormField reads that list to tell a field sent empty from one
 * not sent. Because sorting refuses control characters in names, MailTextWithFields can write a
 * sorted name as it is without it breaking the line.
 */
#include "gateway/form/form_fields.h"

#include <strings.h>

#include <array>
#include <utility>

namespace larkpost {
namespace {

constexpr std::string_view kContinuationIndent = "  ";

// Sizes are compared first because strncasecmp gets only the length of a, and views need not end
// in a NUL.
bool SameNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool IsControl(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

bool NameHoldsControl(std::string_view name) {
    for (const char ch : name) {
        if (IsControl(static_cast<unsigned char>(ch))) {
            return true;
        }
    }
    return false;
}

bool ValueHoldsControl(std::string_view value) {
    for (const char ch : value) {
        if (IsControl(static_cast<unsigned char>(ch)) && ch != '\r' && ch != '\n' && ch != '\t') {
            return true;
        }
    }
    return false;
}

bool Refuse(FieldRefusal* refusal, std::string_view field, std::string reason) {
    refusal->field = std::string(field);
    refusal->reason = std::move(reason);
    return false;
}

}  // namespace

bool SortFormFields(std::vector<FormField> fields, std::string_view honeypot, SendFormFields* out,
                    FieldRefusal* refusal) {
    *out = SendFormFields();
    const std::array<std::pair<std::string_view, std::string*>, 10> nine = {{
        {"server", &out->server},
        {"to", &out->to},
        {"cc", &out->cc},
        {"bcc", &out->bcc},
        {"from", &out->from},
        {"subject", &out->subject},
        {"body", &out->body},
        {"subjectprefix", &out->subjectprefix},
        {"okpage", &out->okpage},
        {"form", &out->form},
    }};
    std::array<bool, 10> seen{};
    for (FormField& field : fields) {
        // Tested before the table and the bounds, so the honeypot may come repeatedly and its
        // value is not checked; one non-empty value sets the flag for good.
        if (!honeypot.empty() && field.name == honeypot) {
            out->honeypotFilled = out->honeypotFilled || !field.value.empty();
            continue;
        }
        size_t which = 0;
        while (which < nine.size() && !SameNoCase(field.name, nine[which].first)) {
            ++which;
        }
        if (which < nine.size()) {
            if (seen[which]) {
                return Refuse(refusal, field.name, "it is given twice");
            }
            // Extras need no such test, since ValueHoldsControl refuses a zero byte in them.
            if (field.value.find('\0') != std::string::npos) {
                return Refuse(refusal, field.name, "it holds a zero byte");
            }
            seen[which] = true;
            // The table's spelling is stored, not the page's, as FindFormField compares it
            // exactly. The view points at a string literal, so it outlives the fields passed in.
            out->given.push_back(nine[which].first);
            *nine[which].second = std::move(field.value);
            continue;
        }
        if (field.name.empty()) {
            return Refuse(refusal, field.name, "it has no name");
        }
        if (field.name.size() > kMaxFieldNameBytes) {
            return Refuse(
                refusal, field.name,
                "its name is longer than " + std::to_string(kMaxFieldNameBytes) + " bytes");
        }
        if (NameHoldsControl(field.name)) {
            return Refuse(refusal, field.name, "its name holds a control character");
        }
        if (field.value.size() > kMaxExtraValueBytes) {
            return Refuse(
                refusal, field.name,
                "its value is longer than " + std::to_string(kMaxExtraValueBytes) + " bytes");
        }
        if (ValueHoldsControl(field.value)) {
            return Refuse(refusal, field.name, "its value holds a control character");
        }
        // Tested before adding, so the 256th extra is kept and the 257th refused. Extras of the
        // same name are all kept and each counts.
        if (out->extras.size() == kMaxExtraFields) {
            return Refuse(
                refusal, field.name,
                "the form has more than " + std::to_string(kMaxExtraFields) + " fields of its own");
        }
        out->extras.push_back(std::move(field));
    }
    return true;
}

const std::string* FindFormField(const SendFormFields& fields, std::string_view name) {
    const std::pair<std::string_view, const std::string*> ten[] = {
        {"server", &fields.server}, {"to", &fields.to},
        {"cc", &fields.cc},         {"bcc", &fields.bcc},
        {"from", &fields.from},     {"subject", &fields.subject},
        {"body", &fields.body},     {"subjectprefix", &fields.subjectprefix},
        {"okpage", &fields.okpage}, {"form", &fields.form},
    };
    for (const auto& [known, value] : ten) {
        if (SameNoCase(name, known)) {
            for (const std::string_view given : fields.given) {
                if (given == known) {
                    return value;
                }
            }
            // A known name that was not sent gives null without a search of the extras, where
            // SortFormFields puts no such name.
            return nullptr;
        }
    }
    for (const FormField& extra : fields.extras) {
        if (extra.name == name) {
            return &extra.value;
        }
    }
    return nullptr;
}

std::string MailTextWithFields(std::string_view body, const std::vector<FormField>& extras) {
    std::string text(body);
    if (extras.empty()) {
        return text;
    }
    // A body "Hi" gets two line ends, one that already ends in a line end gets one; either way an
    // empty line follows. With an empty body the text starts at the first field.
    if (!text.empty()) {
        if (text.back() != '\n' && text.back() != '\r') {
            text += "\r\n";
        }
        text += "\r\n";
    }
    for (size_t i = 0; i < extras.size(); ++i) {
        if (i > 0) {
            text += "\r\n";
        }
        text += extras[i].name;
        text += ": ";
        std::string_view value = extras[i].value;
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
            value.remove_suffix(1);
        }
        for (size_t at = 0; at < value.size(); ++at) {
            const char ch = value[at];
            if (ch != '\r' && ch != '\n') {
                text += ch;
                continue;
            }
            // CR LF counts as one break, as does a lone CR or LF: "a", CR LF, "b" becomes "a", CR
            // LF, two blanks, "b".
            if (ch == '\r' && at + 1 < value.size() && value[at + 1] == '\n') {
                ++at;
            }
            text += "\r\n";
            text += kContinuationIndent;
        }
    }
    return text;
}

}  // namespace larkpost
