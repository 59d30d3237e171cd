/*
 * Checks a page's fields against the operator's form they name, then gives the mail its addresses
 * and the list of fields to show in its text. CheckDefinedFormFields comes first and stops at the
 * first failure; AddressDefinedForm relies on it having passed. The visitor's address is kept
 * nowhere between calls: each function that needs it parses the reply-to-field again through
 * ReadVisitorAddress, so all of them accept the same values.
 */
#include "gateway/defined_form.h"

#include "gateway/resource_ids.h"

namespace larkpost {
namespace {

constexpr const char* kFieldsTheFormSets[] = {"to", "cc", "bcc", "server", "okpage"};

// An empty value counts as blank too, since the search then finds nothing.
bool IsBlankText(const std::string& value) {
    return value.find_first_not_of(" \t\r\n") == std::string::npos;
}

PageRefusal FieldRefused(UINT page, std::string_view field, const char* reason) {
    PageRefusal refusal;
    refusal.page = page;
    refusal.first = CString(field);
    refusal.second = reason;
    return refusal;
}

// The one address of `value` as a parsed mailbox; false when it holds none,
// more than one, or a byte that could start another header line.
bool ReadVisitorAddress(const std::string& value, CMailAddress* address) {
    // The length 3 is given because a view made from the bare literal would end at the NUL and not
    // search for it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return false;
    }
    CMailMessage parsed;
    if (!parsed.ParseRecipients(CString(std::string_view(value)), RecipientKind::To) ||
        parsed.GetRecipientCount(RecipientKind::To) != 1) {
        return false;
    }
    *address = parsed.GetRecipient(0, RecipientKind::To);
    // Text must stand on both sides of the last @, so "ann@" fails. *address is already
    // overwritten by then, so callers must go by the result.
    const std::string_view email = address->EmailAddress.View();
    const size_t at = email.rfind('@');
    return at != std::string_view::npos && at > 0 && at + 1 < email.size();
}

}  // namespace

PageRefusal CheckDefinedFormFields(const FormDefinition& form, const SendFormFields& fields) {
    for (const char* name : kFieldsTheFormSets) {
        // Being sent is enough, even with an empty value, and FindFormField ignores letter case
        // for these names, so an empty TO is refused as well.
        if (FindFormField(fields, name) != nullptr) {
            PageRefusal refusal;
            refusal.page = IDR_HTML_FIELD_SET_BY_FORM;
            refusal.first = name;
            return refusal;
        }
    }
    for (const std::string& name : form.required) {
        // An extra field must match the configured name letter for letter: a required Phone is not
        // met by phone.
        const std::string* value = FindFormField(fields, name);
        if (value == nullptr || IsBlankText(*value)) {
            return FieldRefused(IDR_HTML_FIELD_REFUSED, name, "it is required and was left empty");
        }
    }
    if (!form.replyToField.empty()) {
        const std::string* value = FindFormField(fields, form.replyToField);
        CMailAddress address;
        if (value == nullptr || !ReadVisitorAddress(*value, &address)) {
            return FieldRefused(IDR_HTML_FIELD_REFUSED, form.replyToField,
                                "it must hold exactly one mail address");
        }
    }
    return {};
}

int AddressDefinedForm(const OperatorPolicy& policy, const FormDefinition& form,
                       const SendFormFields& fields, CMailMessage* message) {
    CMailAddress visitor;
    const std::string* value =
        form.replyToField.empty() ? nullptr : FindFormField(fields, form.replyToField);
    const bool hasVisitor = value != nullptr && ReadVisitorAddress(*value, &visitor);
    if (hasVisitor) {
        message->ReplyTo = visitor;
    }
    if (const std::string& sender = policy.Relay().Sender(); !sender.empty()) {
        message->From = CMailAddress{CString(), CString(sender.c_str())};
    } else {
        message->From = visitor;  // the policy refuses a form with neither
    }
    const std::pair<const std::vector<std::string>*, RecipientKind> lists[] = {
        {&form.to, RecipientKind::To},
        {&form.cc, RecipientKind::Cc},
        {&form.bcc, RecipientKind::Bcc}};
    // Counts each listed address, so one that stands in both to and cc adds two.
    int count = 0;
    for (const auto& [addresses, kind] : lists) {
        for (const std::string& address : *addresses) {
            message->AddRecipient(CMailAddress{CString(), CString(address.c_str())}, kind);
            ++count;
        }
    }
    return count;
}

std::string DefinedFormVisitorAddress(const FormDefinition& form, const SendFormFields& fields) {
    const std::string* value =
        form.replyToField.empty() ? nullptr : FindFormField(fields, form.replyToField);
    CMailAddress visitor;
    if (value == nullptr || !ReadVisitorAddress(*value, &visitor)) {
        return {};
    }
    return std::string(visitor.EmailAddress.View());
}

std::vector<FormField> DefinedFormTextFields(const SendFormFields& fields) {
    std::vector<FormField> shown;
    // Asks whether the field was sent, not whether it has text, so one sent empty is still listed.
    if (FindFormField(fields, "from") != nullptr) {
        shown.push_back({"from", fields.from});
    }
    if (FindFormField(fields, "subjectprefix") != nullptr) {
        shown.push_back({"subjectprefix", fields.subjectprefix});
    }
    shown.insert(shown.end(), fields.extras.begin(), fields.extras.end());
    return shown;
}

}  // namespace larkpost
