// Mail templates: a table of renders (fields by name and in order, the
// submission's id, time and form, escaping in HTML and none in text, control
// characters, line ends, values that look like tags), the faults a template
// is refused for with their lines, and the file's size at its bound.
#include "gateway/mail_template/mail_template.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using larkpost::MailTemplate;
using larkpost::Submission;
using larkpost::TemplateKind;
using namespace std::string_literals;

// RendersTheSubmission replaces the fields set here but expects this id, time and form in its
// wanted texts, so a change to one of them must be made in those strings too.
// LoadsAFileUpToItsBound uses the submission as it is and counts on the name being Ann.
Submission Sample() {
    Submission submission;
    submission.id = "sub_0123456789abcdef0123456789abcdef";
    // The last 789 milliseconds are dropped, not rounded: 1798894256.789 seconds renders as
    // 12:50:56Z, where rounding would give 12:50:57Z.
    submission.timeMs = 1798894256789;  // 2027-01-02T12:50:56Z
    submission.form = "contact";
    submission.fields = {{"name", "Ann"}, {"comment", "Hello"}};
    return submission;
}

// Checks with EXPECT because gtest's ASSERT macros can't be used in a function that returns a
// value. After a failure the null result goes back, and the caller must test it before use.
std::shared_ptr<const MailTemplate> MustParse(const std::string& text, TemplateKind kind) {
    int line = -1;
    std::string reason;
    auto parsed = MailTemplate::Parse(text, kind, &line, &reason);
    EXPECT_TRUE(parsed) << "line " << line << ": " << reason;
    return parsed;
}

struct RenderCase {
    const char* name;
    TemplateKind kind;
    std::string text;
    // Takes the place of all of Sample's fields, so {} means a submission without fields, not one
    // with the sample's name and comment.
    std::vector<larkpost::FormField> fields;
    std::string want;
    // Stands last so that a row can leave it out and get true. Rows are filled by position, so a
    // member added before it shifts the values of the rows.
    bool withFields = true;
};

// Outside a section the submission's id and form are found before a field of the same name, and of
// two fields with one name the first counts. Inside {{#fields}} the item's own name and value come
// first: for the field name=Ann, {{name}}/{{form}} gives "name/contact", the field's name and not
// Ann.
TEST(MailTemplate, RendersTheSubmission) {
    const auto T = TemplateKind::Text;
    const auto H = TemplateKind::Html;
    const RenderCase kCases[] = {
        {"fields by name",
         T,
         "{{name}} says {{comment}}",
         {{"name", "Ann"}, {"comment", "hi"}},
         "Ann says hi"},
        {"every field in order",
         T,
         "{{#fields}}{{name}}: {{value}}\n{{/fields}}",
         {{"b", "2"}, {"a", "1"}, {"c", "3"}},
         "b: 2\r\na: 1\r\nc: 3\r\n"},
        {"id, time and form",
         T,
         "{{id}} {{time}} {{form}}",
         {},
         "sub_0123456789abcdef0123456789abcdef 2027-01-02T12:50:56Z contact"},
        {"a missing field is empty", T, "[{{nothing}}]", {}, "[]"},
        {"the first of two fields of a name", T, "{{a}}", {{"a", "one"}, {"a", "two"}}, "one"},
        {"the submission's names win",
         T,
         "{{id}} {{form}}",
         {{"id", "x"}, {"form", "y"}},
         "sub_0123456789abcdef0123456789abcdef contact"},
        {"a field section with none", T, "<{{#fields}}x{{/fields}}>", {}, "<>"},
        {"a field named fields: the list wins",
         T,
         "[{{fields}}]{{#fields}}{{value}};{{/fields}}",
         {{"fields", "mine"}, {"a", "1"}},
         "[]mine;1;"},
        {"a field's name inside the list: the item's, then the submission's",
         T,
         "{{#fields}}{{name}}/{{form}} {{/fields}}",
         {{"name", "Ann"}},
         "name/contact "},
        {"a dotted name is looked up part by part",
         T,
         "[{{a.b}}][{{fields.name}}]",
         {{"a.b", "x"}},
         "[][]"},
        {"a section over a value shows it as the dot",
         T,
         "{{#name}}<{{.}}>{{/name}}",
         {{"name", "Ann"}},
         "<Ann>"},
        {"an inverted section", T, "{{^phone}}no phone{{/phone}}", {}, "no phone"},
        {"text is not escaped", T, "{{v}}", {{"v", "<b>&\"'"}}, "<b>&\"'"},
        {"text's unescaped tags are the same", T, "{{{v}}}{{&v}}", {{"v", "<b>"}}, "<b><b>"},
        {"html escapes values",
         H,
         "<p>{{v}}</p>",
         {{"v", "<script>alert(1)</script>"}},
         "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        {"html escapes quotes and ampersands",
         H,
         "<a title=\"{{v}}\">",
         {{"v", "\"&'"}},
         "<a title=\"&quot;&amp;&apos;\">"},
        {"html escapes in the fields section",
         H,
         "{{#fields}}{{name}}={{value}};{{/fields}}",
         {{"a<b", "c>d"}},
         "a&lt;b=c&gt;d;"},
        {"a value with tags stays literal",
         T,
         "{{v}}",
         {{"v", "{{id}} {{#fields}}{{> x}}"}},
         "{{id}} {{#fields}}{{> x}}"},
        {"a value with tags stays literal in html", H, "{{v}}", {{"v", "{{{id}}}"}}, "{{{id}}}"},
        {"control characters leave values",
         T,
         "{{v}}",
         {{"v",
           "a\x01"
           "b\x1b[31mc\x7f"
           "d\te"}},
         "ab[31mcd\te"},
        {"a NUL leaves a value", T, "{{v}}", {{"v", "a\0b"s}}, "ab"},
        {"a value's line ends become CR LF",
         T,
         "{{v}}",
         {{"v", "a\nb\rc\r\nd"}},
         "a\r\nb\r\nc\r\nd"},
        {"the template's line ends become CR LF",
         T,
         "one\ntwo\r\nthree\rfour",
         {},
         "one\r\ntwo\r\nthree\r\nfour"},
        {"html line ends become CR LF", H, "<p>\n{{v}}\n</p>", {{"v", "x"}}, "<p>\r\nx\r\n</p>"},
        {"without fields: no field by name", T, "[{{name}}]", {{"name", "Ann"}}, "[]", false},
        {"without fields: no list",
         T,
         "[{{#fields}}{{value}}{{/fields}}]",
         {{"name", "Ann"}},
         "[]",
         false},
        {"without fields: id, time and form",
         T,
         "{{form}} {{time}}",
         {{"form", "x"}},
         "contact 2027-01-02T12:50:56Z",
         false},
        {"delimiters changed",
         T,
         "{{=<% %>=}}<% name %> {{name}}",
         {{"name", "Ann"}},
         "Ann {{name}}"},
        {"a comment", T, "a{{! not shown }}b", {}, "ab"},
        {"8-bit text kept",
         H,
         "{{v}} \xc3\xa9t\xc3\xa9",
         {{"v", "caf\xc3\xa9"}},
         "caf\xc3\xa9 \xc3\xa9t\xc3\xa9"},
    };
    for (const RenderCase& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto parsed = MustParse(row.text, row.kind);
        // MustParse has only recorded a failure by now. This stops the test, and the rows still to
        // come, before the null result is used.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->Kind(), row.kind);
        Submission submission = Sample();
        submission.fields = row.fields;
        // With withFields false, field names and the list come out empty while the submission's
        // own values stay: "[{{name}}]" gives "[]" although name is Ann, and {{form}} still gives
        // contact.
        EXPECT_EQ(parsed->Render(submission, row.withFields), row.want);
    }
}

struct FaultCase {
    const char* name;
    TemplateKind kind;
    std::string text;
    // Counted from 1, and the line where the faulty tag starts. "{{#a}}\n{{/b}}\n" is reported on
    // 1, the line of the section left open, not on 2, where the wrong closing tag stands.
    int line;
    std::string reason;  // a part of it
};

// Triple mustaches and ampersand tags are refused in HTML, where they would skip the escaping,
// while the render table accepts both in text. The rows that change delimiters show that the
// checks follow the new ones: after {{=<% %>=}} a partial is written <%> x%> and is still refused.
TEST(MailTemplate, RefusesFaultsWithTheirLine) {
    const auto T = TemplateKind::Text;
    const auto H = TemplateKind::Html;
    const FaultCase kCases[] = {
        {"an unclosed tag", T, "one\ntwo {{name\nthree", 2, "Unclosed tag"},
        {"an unclosed section", T, "a\nb\n{{#fields}}\n{{name}}\n", 3, "Unclosed section"},
        {"an unopened section", T, "a\n{{/fields}}", 2, "Unopened section"},
        {"a section closed by another name", T, "{{#a}}\n{{/b}}\n", 1, "Unclosed section"},
        {"a bad delimiter change", T, "\n\n\n{{=<%=}}", 4, "set delimiter"},
        {"a partial", T, "hello\n{{> comment}}", 2, "partial"},
        {"a partial after a delimiter change", T, "{{=<% %>=}}\n\n<%> x%>", 3, "partial"},
        {"a triple mustache in html", H, "<p>\n{{{comment}}}</p>", 2, "unescaped"},
        {"an ampersand tag in html", H, "<p>\n\n{{& comment}}</p>", 3, "unescaped"},
        {"an ampersand tag in html after a delimiter change", H, "{{=[ ]=}}\n[&comment]", 2,
         "unescaped"},
    };
    for (const FaultCase& row : kCases) {
        SCOPED_TRACE(row.name);
        // Fresh for each row, so a line or reason left by the row before can't satisfy the checks.
        int line = -1;
        std::string reason;
        EXPECT_FALSE(MailTemplate::Parse(row.text, row.kind, &line, &reason));
        EXPECT_EQ(line, row.line);
        EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    }
}

// The steps share one path, line and reason, and their order matters: the file is written at the
// bound, then one byte over it, then with a fault, and is then removed.
TEST(MailTemplate, LoadsAFileUpToItsBound) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X's
    // in place.
    char path[] = "/tmp/mail_template_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // Each call replaces the whole file. The temporary stream is destroyed at the end of the
    // statement, which flushes and closes it, so the Load that follows reads the full text.
    const auto write = [&](const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    int line = -1;
    std::string reason;

    const std::string head = "Hello {{name}}\n";
    // head is 15 bytes, so the bound less 15 x's makes a file of exactly kMaxTemplateBytes, which
    // is still accepted.
    write(head + std::string(larkpost::kMaxTemplateBytes - head.size(), 'x'));
    const auto atBound = MailTemplate::Load(path, TemplateKind::Text, &line, &reason);
    ASSERT_TRUE(atBound) << reason;
    // "Hello Ann\r\n" is 11 characters: nine of text, and the CR LF that the template's single \n
    // became.
    EXPECT_EQ(atBound->Render(Sample()).substr(0, 11), "Hello Ann\r\n");

    write(head + std::string(larkpost::kMaxTemplateBytes - head.size() + 1, 'x'));
    EXPECT_FALSE(MailTemplate::Load(path, TemplateKind::Text, &line, &reason));
    // 0 stands for a fault of the file as a whole, since template lines count from 1.
    EXPECT_EQ(line, 0);
    EXPECT_NE(reason.find("over"), std::string::npos) << reason;

    write("a\nb\n{{#x}}");
    EXPECT_FALSE(MailTemplate::Load(path, TemplateKind::Html, &line, &reason));
    // A fault in the text keeps its own line when it comes through Load: the open section is on
    // the third.
    EXPECT_EQ(line, 3);

    // Both the cleanup and the setup for the last case, a path with no file.
    std::remove(path);
    EXPECT_FALSE(MailTemplate::Load(path, TemplateKind::Text, &line, &reason));
    // line still held 3 from the step before, so 0 shows that Load sets it on this path too.
    EXPECT_EQ(line, 0);
    EXPECT_NE(reason.find("cannot read"), std::string::npos) << reason;
}

}  // namespace
