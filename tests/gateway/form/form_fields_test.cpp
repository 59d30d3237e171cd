// SendForm's fields sorted and checked: Send's nine without regard to case,
// the others in form order, a field given twice shown twice, the honeypot
// apart; each bound at its edge and one past, and line breaks in names and
// values; and the mail text that shows the others after the body.
#include "gateway/form/form_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using larkpost::FormField;
using Fields = std::vector<FormField>;
using namespace std::string_literals;

// Checks two steps of one path. SortFormFields splits a form into the nine named fields, the
// honeypot and the extras, or refuses it with a field name and a reason; MailTextWithFields writes
// the extras below the body. The first is tested by a table of whole forms and by one mixed form,
// the second by a table with its extras given directly. Extras makes forms of a chosen size, with
// names f0, f1 and so on.
Fields Extras(size_t count) {
    Fields fields;
    for (size_t i = 0; i < count; ++i) {
        fields.push_back({"f" + std::to_string(i), "v"});
    }
    return fields;
}

// The last two members have defaults, so an accepted form's row ends at ok; they are read for
// refused forms alone.
struct Case {
    const char* name;
    Fields fields;
    bool ok;
    std::string refusedField = "";
    std::string reasonPart = "";
};

const std::vector<Case>& Cases() {
    // The value bound holds for the extras: body may have 100000 bytes where an extra stops at
    // 65536. Of the control bytes, the nine refuse zero but let 0x01 through; extras refuse both
    // and DEL, but take tabs and line breaks in values. Extras(257) ends with f256, so that is the
    // field named in the refusal. The s suffix keeps a zero byte inside the string, which a plain
    // literal would end there.
    static const std::vector<Case> cases = {
        {"the nine in any case, others kept", {{"TO", "a@x"}, {"Phone", "1"}, {"Body", "b"}}, true},
        {"a field given twice shows twice", {{"tag", "a"}, {"tag", "b"}}, true},
        {"values with CR alone, LF alone, CR LF and tabs", {{"note", "a\rb\nc\r\nd\te"}}, true},
        {"a name at its bound", {{std::string(128, 'n'), "v"}}, true},
        {"a value at its bound", {{"n", std::string(65536, 'v')}}, true},
        {"extra fields at their bound", Extras(256), true},
        {"one of the nine may be long", {{"body", std::string(100000, 'b')}}, true},
        {"one of the nine keeps its control bytes",
         {{"subject",
           "a\x01"
           "b"}},
         true},

        {"one of the nine twice", {{"to", "a@x"}, {"To", "b@x"}}, false, "To", "given twice"},
        {"a zero byte in one of the nine", {{"from", "a\0b"s}}, false, "from", "zero byte"},
        {"a name one past its bound",
         {{std::string(129, 'n'), "v"}},
         false,
         std::string(129, 'n'),
         "name is longer than 128"},
        {"a value one past its bound",
         {{"n", std::string(65537, 'v')}},
         false,
         "n",
         "value is longer than 65536"},
        {"extra fields one past their bound", Extras(257), false, "f256", "more than 256"},
        {"no name", {{"", "v"}}, false, "", "no name"},
        {"a name with CR alone", {{"a\rb", "v"}}, false, "a\rb", "name holds a control"},
        {"a name with LF alone", {{"a\nb", "v"}}, false, "a\nb", "name holds a control"},
        {"a name with CR LF", {{"a\r\nb", "v"}}, false, "a\r\nb", "name holds a control"},
        {"a value with a control byte",
         {{"n",
           "a\x01"
           "b"}},
         false,
         "n",
         "value holds a control"},
        {"a value with DEL", {{"n", "a\x7F"}}, false, "n", "value holds a control"},
        {"a value with a zero byte", {{"n", "a\0"s}}, false, "n", "value holds a control"},
    };
    return cases;
}

TEST(FormFields, TableOfForms) {
    for (const Case& row : Cases()) {
        SCOPED_TRACE(row.name);
        larkpost::SendFormFields fields;
        larkpost::FieldRefusal refusal;
        ASSERT_EQ(larkpost::SortFormFields(row.fields, "", &fields, &refusal), row.ok)
            << refusal.reason;
        if (!row.ok) {
            // The name must come back as the form wrote it, To and not to; of the reason a
            // fragment is enough, so the wording around it can change.
            EXPECT_EQ(refusal.field, row.refusedField);
            EXPECT_NE(refusal.reason.find(row.reasonPart), std::string::npos) << refusal.reason;
        }
    }
}

TEST(FormFields, NineByNameOthersInOrderHoneypotApart) {
    larkpost::SendFormFields fields;
    larkpost::FieldRefusal refusal;
    ASSERT_TRUE(larkpost::SortFormFields({{"company", "Acme"},
                                          {"SERVER", "mx"},
                                          {"website", ""},
                                          {"to", "a@x"},
                                          {"tag", "1"},
                                          {"okpage", "http://o"},
                                          {"tag", "2"},
                                          {"Website", "not the honeypot"}},
                                         "website", &fields, &refusal));
    EXPECT_EQ(fields.server, "mx");
    EXPECT_EQ(fields.to, "a@x");
    EXPECT_EQ(fields.okpage, "http://o");
    EXPECT_EQ(fields.from, "");  // missing: empty
    EXPECT_FALSE(fields.honeypotFilled);
    std::vector<std::string> shown;
    for (const FormField& field : fields.extras) {
        shown.push_back(field.name + "=" + field.value);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"company=Acme", "tag=1", "tag=2",
                                               "Website=not the honeypot"}));

    // The honeypot given more than once: filled if any of its values is.
    const struct {
        const char* name;
        Fields fields;
        bool filled;
    } kHoneypots[] = {
        {"empty, then filled", {{"website", ""}, {"website", "http://spam"}}, true},
        {"filled, then empty", {{"website", "http://spam"}, {"website", ""}}, true},
        {"filled, empty, empty",
         {{"website", "x"}, {"to", "a@x"}, {"website", ""}, {"website", ""}},
         true},
        {"empty twice", {{"website", ""}, {"website", ""}}, false},
    };
    for (const auto& row : kHoneypots) {
        SCOPED_TRACE(row.name);
        larkpost::SendFormFields sorted;
        ASSERT_TRUE(larkpost::SortFormFields(row.fields, "website", &sorted, &refusal));
        EXPECT_EQ(sorted.honeypotFilled, row.filled);
        EXPECT_TRUE(sorted.extras.empty());
    }
}

TEST(FormFields, MailTextShowsTheOthersAfterTheBody) {
    struct TextCase {
        const char* name;
        std::string body;
        Fields extras;
        std::string text;
    };
    // The extras start after one empty line: Hello gets two line ends, Hello with its own gets one
    // more, an empty body none. Later lines of a value are indented by two blanks, so phone: 555
    // within note cannot begin a line as a field would; line ends at the value's end are dropped.
    // No line end follows the last field.
    const TextCase kCases[] = {
        {"no other fields: the body alone", "Hello", {}, "Hello"},
        {"a body without its line end",
         "Hello",
         {{"phone", "123"}, {"company", "Acme"}},
         "Hello\r\n\r\nphone: 123\r\ncompany: Acme"},
        {"a body with its line end", "Hello\n", {{"phone", "123"}}, "Hello\n\r\nphone: 123"},
        {"an empty body", "", {{"phone", "123"}}, "phone: 123"},
        {"an empty value", "b", {{"fax", ""}}, "b\r\n\r\nfax: "},
        {"lines of a value indented, whatever their ends",
         "b",
         {{"address", "1 Main St\r\nSpringfield\nUSA\rEarth\r\n\r\n"}, {"to", "x"}},
         "b\r\n\r\naddress: 1 Main St\r\n  Springfield\r\n  USA\r\n  Earth\r\nto: x"},
        {"a value that would forge a field stays inside its own",
         "b",
         {{"note", "hi\r\nphone: 555"}},
         "b\r\n\r\nnote: hi\r\n  phone: 555"},
    };
    for (const TextCase& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::MailTextWithFields(row.body, row.extras), row.text);
    }
}

}  // namespace
