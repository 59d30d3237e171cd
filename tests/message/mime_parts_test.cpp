// The pieces of a multipart text: each attachment's part header with its
// parameters as token, quoted string or RFC 2231 text, the part's type, the
// text part's charset, and the boundaries (the mixed one and the
// alternative's) that stay the fixed ones unless the message holds them.
#include "message/mime_parts.h"

#include <gtest/gtest.h>

#include <string>

#include "message/mail_attachment.h"
#include "message/mail_message.h"

namespace {

// A folded header still counts as one line in these rows, with its inner line break written out.
struct PartCase {
    const char* name;
    // Goes into both Title and FileName, so the name and filename parameters of a row must take
    // the same form.
    std::string title;
    std::string type;
    std::string contentType;  // the Content-Type line, without its line end
    std::string disposition;  // the Content-Disposition line, likewise
};

// The rows climb from token to quoted string to the RFC 2231 form. A blank, a quote, a backslash
// or an empty name needs quotes, while a control character or a byte above 127 needs percent
// escapes with a charset in front. The last row is about length: after "Content-Type:
// application/octet-stream; name=" the 60 letters would end at character 105, past the limit of
// 76. On a line of their own they take 66 with " name=" and 70 with " filename=", so no numbered
// sections are needed.
const PartCase kPartCases[] = {
    {"tokens as they are", "a.bin", "", "Content-Type: application/octet-stream; name=a.bin",
     "Content-Disposition: attachment; filename=a.bin"},
    {"blanks quoted, type lower-cased", "my report.pdf", "Application/PDF",
     "Content-Type: application/pdf; name=\"my report.pdf\"",
     "Content-Disposition: attachment; filename=\"my report.pdf\""},
    {"quote and backslash escaped", "a\"b\\c", "text/plain",
     "Content-Type: text/plain; name=\"a\\\"b\\\\c\"",
     "Content-Disposition: attachment; filename=\"a\\\"b\\\\c\""},
    {"empty name quoted", "", "", "Content-Type: application/octet-stream; name=\"\"",
     "Content-Disposition: attachment; filename=\"\""},
    {"UTF-8 in RFC 2231 form", "r\xC3\xA9sum\xC3\xA9 1.txt", "text/plain",
     "Content-Type: text/plain; name*=utf-8''r%C3%A9sum%C3%A9%201.txt",
     "Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt"},
    {"windows-1252 bytes named so", "caf\xE9.txt", "",
     "Content-Type: application/octet-stream; name*=windows-1252''caf%E9.txt",
     "Content-Disposition: attachment; filename*=windows-1252''caf%E9.txt"},
    {"a percent sign escaped itself", "50%\xC3\xA9.txt", "",
     "Content-Type: application/octet-stream; name*=utf-8''50%25%C3%A9.txt",
     "Content-Disposition: attachment; filename*=utf-8''50%25%C3%A9.txt"},
    {"line breaks escaped, never raw", "a\r\nX-Evil: 1", "",
     "Content-Type: application/octet-stream; name*=us-ascii''a%0D%0AX-Evil%3A%201",
     "Content-Disposition: attachment; filename*=us-ascii''a%0D%0AX-Evil%3A%201"},
    {"a type with parameters is no type", "a", "text/plain; charset=utf-8",
     "Content-Type: application/octet-stream; name=a",
     "Content-Disposition: attachment; filename=a"},
    {"a type without subtype is no type", "a", "image/",
     "Content-Type: application/octet-stream; name=a",
     "Content-Disposition: attachment; filename=a"},
    {"a long token on a line of its own", std::string(60, 'n'), "",
     "Content-Type: application/octet-stream;\r\n name=" + std::string(60, 'n'),
     "Content-Disposition: attachment;\r\n filename=" + std::string(60, 'n')},
};

TEST(AttachmentPartHeader, ParametersInTheFormTheirTextNeeds) {
    for (const PartCase& row : kPartCases) {
        SCOPED_TRACE(row.name);
        CMailAttachment attachment;
        attachment.Title = CString(std::string_view(row.title));
        attachment.FileName = CString(std::string_view(row.title));
        attachment.ContentType = CString(std::string_view(row.type));
        // The whole header is compared, so a stray line end fails too. It begins with two line
        // breaks that close what came before and ends with an empty line, after which the encoded
        // data can follow directly.
        EXPECT_EQ(larkpost::AttachmentPartHeader(attachment, "B"),
                  "\r\n\r\n--B\r\n" + row.contentType +
                      "\r\nContent-Transfer-Encoding: base64\r\n" + row.disposition + "\r\n\r\n");
    }
}

// A name no line can hold continues over numbered sections of at most 76
// characters, the first with the charset, none cut inside an escape.
TEST(AttachmentPartHeader, LongNamesContinueOverLines) {
    std::string name;
    // Each letter is two bytes and each byte becomes three characters, so the 90 letters need 540
    // characters. Even at 76 a line that takes at least eight sections, which is why a section
    // numbered 3 must turn up below.
    for (int i = 0; i < 90; ++i) {
        name += "\xC3\xBC";  // ü
    }
    name += ".txt";
    CMailAttachment attachment;
    attachment.FileName = CString(std::string_view(name));
    // Plain ASCII that would pass as a token, yet is too long for a line, so it too must switch to
    // numbered sections, labelled us-ascii. Its text differs from FileName to show which field
    // feeds which parameter.
    attachment.Title = CString(std::string_view(std::string(300, 'x')));
    const std::string header = larkpost::AttachmentPartHeader(attachment, "B");
    size_t start = 0;
    while (start < header.size()) {
        const size_t end = header.find("\r\n", start);
        // A missing line end has to stop the test here: npos plus 2 wraps round to 1 and the loop
        // would never finish.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, larkpost::kMaxParameterLineChars);
        start = end + 2;
    }
    EXPECT_NE(header.find(";\r\n filename*0*=utf-8''%C3%BC%C3%BC"), std::string::npos) << header;
    EXPECT_NE(header.find(";\r\n filename*3*="), std::string::npos) << header;
    EXPECT_NE(header.find(";\r\n name*0*=us-ascii''xxx"), std::string::npos) << header;
    std::string joined;
    // Put the sections together in the order they appear. Searching for "filename*" passes over
    // the sections of the name parameter. A value runs from its equals sign to the next semicolon
    // or line end, neither of which an escaped value can hold raw.
    for (size_t at = header.find("filename*"); at != std::string::npos;
         at = header.find("filename*", at + 1)) {
        const size_t value = header.find('=', at) + 1;
        joined += header.substr(value, header.find_first_of(";\r", value) - value);
    }
    std::string expected = "utf-8''";
    for (int i = 0; i < 90; ++i) {
        expected += "%C3%BC";
    }
    EXPECT_EQ(joined, expected + ".txt");
}

TEST(TextPartOpening, NamesTheBodysCharset) {
    // Pure ASCII gets its own label here, although CharsetOf calls such text utf-8.
    const struct {
        const char* name;
        std::string body;
        const char* charset;
    } kCases[] = {
        {"ASCII", "plain text\r\n", "us-ascii"},
        {"UTF-8", "K\xC3\xB6ln", "utf-8"},
        {"other 8-bit bytes", "K\xF6ln", "windows-1252"},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::TextPartOpening("B", row.body),
                  std::string("\r\n--B\r\nContent-Type: text/plain; charset=") + row.charset +
                      "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
        EXPECT_EQ(larkpost::TextPartOpening("B", row.body, "html"),
                  std::string("\r\n--B\r\nContent-Type: text/html; charset=") + row.charset +
                      "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
    }
}

// The alternative's boundary: its fixed one unless a text (the HTML too)
// holds it; then one of our own that no text holds and that neither begins
// nor is begun by the mixed boundary, whichever that is.
TEST(AlternativeBoundary, FixedUnlessTheMessageHoldsIt) {
    // The last row drives both boundaries off their fixed values at once and puts "=_" into the
    // HTML. A mixed boundary of our own begins with those two characters, so a replacement that
    // short would collide.
    const struct {
        const char* name;
        std::string text;
        std::string html;
        bool fixed;
    } kCases[] = {
        {"plain texts", "Hello\r\n", "<p>Hello</p>", true},
        {"typed into the text", "--#ALTERNATIVE#", "<p>Hello</p>", false},
        {"typed into the HTML", "Hello", "<p>#ALTERNATIVE#</p>", false},
        {"both boundaries typed", "#ALTERNATIVE# #BOUNDARY#", "=_A =_", false},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.SetBody(CString(std::string_view(row.text)));
        message.SetHtmlAlternative(row.html);
        CMailAttachment attachment;
        message.Attachments.Add(&attachment);
        const std::string boundary = larkpost::AlternativeBoundary(message);
        const std::string mixed = larkpost::MultipartBoundary(message);
        EXPECT_EQ(boundary == larkpost::kAlternativeBoundary, row.fixed) << boundary;
        // Asking again must give the same answer, or the boundary announced in a header could
        // differ from the one written between the parts.
        EXPECT_EQ(larkpost::AlternativeBoundary(message), boundary);
        EXPECT_EQ(row.text.find(boundary), std::string::npos);
        EXPECT_EQ(row.html.find(boundary), std::string::npos);
        EXPECT_EQ(row.html.find(mixed), std::string::npos);
        // rfind at position 0 looks for a prefix. If the outer boundary were =_A and the inner one
        // =_AB, a reader matching the start of a line could take --=_AB for the outer delimiter.
        EXPECT_NE(boundary.rfind(mixed, 0), 0u) << boundary << " " << mixed;
        EXPECT_NE(mixed.rfind(boundary, 0), 0u) << boundary << " " << mixed;
        // 70 characters is the longest boundary MIME allows.
        EXPECT_LE(boundary.size(), 70u);
    }
    // There is just one line end after the header: the opening of a text part that follows begins
    // with another, and the two make the empty line that ends a header.
    EXPECT_EQ(larkpost::AlternativePartOpening("B", "A"),
              "\r\n--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n");
}

// The fixed boundary unless the text holds it; then one of our own that the
// message holds nowhere, the same on every call.
TEST(MultipartBoundary, FixedUnlessTheMessageHoldsIt) {
    // In the second row the subject is a hash sign and the file name is BOUNDARY#, so joining the
    // two without a gap before the search would give a false hit.
    const struct {
        const char* name;
        std::string body;
        std::string subject;
        std::string fileName;
        bool fixed;
    } kCases[] = {
        {"plain text", "Hello\r\n", "Hi", "a.txt", true},
        {"a hash sign alone", "#BOUNDARY\r\n", "#", "BOUNDARY#", true},
        {"typed into the body", "before\r\n--#BOUNDARY#\r\nafter", "Hi", "a.txt", false},
        {"in the subject", "Hello", "re: #BOUNDARY#", "a.txt", false},
        {"in a file name", "Hello", "Hi", "#BOUNDARY#.txt", false},
        {"the own boundary's start typed too", "#BOUNDARY# =_ =_0", "=_", "=_.txt", false},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.SetBody(CString(std::string_view(row.body)));
        message.Subject = CString(std::string_view(row.subject));
        CMailAttachment attachment;
        attachment.FileName = CString(std::string_view(row.fileName));
        message.Attachments.Add(&attachment);
        const std::string boundary = larkpost::MultipartBoundary(message);
        EXPECT_EQ(boundary == larkpost::kFixedBoundary, row.fixed) << boundary;
        EXPECT_EQ(larkpost::MultipartBoundary(message), boundary);
        EXPECT_EQ(row.body.find(boundary), std::string::npos);
        EXPECT_EQ(row.subject.find(boundary), std::string::npos);
        EXPECT_EQ(row.fileName.find(boundary), std::string::npos);
        EXPECT_LE(boundary.size(), 70u);
        if (!row.fixed) {
            // Quoted-printable text cannot hold =_, because an equals sign there is followed by
            // two hex digits or a line break.
            EXPECT_EQ(boundary.rfind("=_", 0), 0u) << boundary;
            EXPECT_NE(std::string(message.BuildHeader().View())
                          .find("Content-type: multipart/mixed; boundary=\"" + boundary + "\"\r\n"),
                      std::string::npos);
        }
    }
}

}  // namespace
