// The fields of one SendForm, sorted: Send's nine and `form` (by name,
// without regard to case; a missing one is empty), the honeypot, and every other field in
// form order, each checked against its bounds; and the mail text that shows
// the others after the body. Pure functions on untrusted form values; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

constexpr size_t kMaxExtraFields = 256;            // fields beside Send's nine
constexpr size_t kMaxFieldNameBytes = 128;         // an extra field's name
constexpr size_t kMaxExtraValueBytes = 64 * 1024;  // an extra field's value (a text area)

struct FormField {
    std::string name;   // as sent
    std::string value;  // as sent (decoded)
};

struct SendFormFields {
    std::string server, to, cc, bcc, from, subject, body, subjectprefix, okpage;
    std::string form;                     // the operator's form the page names; "" for none
    std::vector<std::string_view> given;  // which of the above came, by their names here
    std::vector<FormField> extras;        // in form order, names as sent
    bool honeypotFilled = false;          // the honeypot field came with a value
};

// Why a field is refused: its name as sent and the reason, for page 127.
struct FieldRefusal {
    std::string field;
    std::string reason;
};

// Sorts `fields` into *out. The honeypot (`honeypot`, matched exactly; ""
// for none) is no extra field. False with *refusal for: one of the nine
// given twice (or `form`), a zero byte in one of them; an extra field without a name,
// with a name over kMaxFieldNameBytes or holding a control character, with a
// value over kMaxExtraValueBytes or holding a control character other than
// CR, LF and tab, or more than kMaxExtraFields of them.
bool SortFormFields(std::vector<FormField> fields, std::string_view honeypot, SendFormFields* out,
                    FieldRefusal* refusal);

// `body`, then, when there are extra fields, one empty line (after a line
// end, if the body lacks one) and a line "Name: value" for each in order,
// the lines of a value of several lines indented by two blanks so that none
// can pass for a field of its own. Line ends are CR LF; a value's trailing
// line ends are dropped.
// The value of field `name` as sent: one of the ten by its name here
// (letter case ignored), else the first extra field of exactly that name;
// null when the form has none.
const std::string* FindFormField(const SendFormFields& fields, std::string_view name);

std::string MailTextWithFields(std::string_view body, const std::vector<FormField>& extras);

}  // namespace larkpost
