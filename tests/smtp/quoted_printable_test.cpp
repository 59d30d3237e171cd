#include "smtp/quoted_printable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mail_message.h"

namespace {

using larkpost::EncodeQuotedPrintable;
using larkpost::kQuotedPrintableLineLength;

struct Case {
    const char* name;
    std::string text;
    std::string want;
};

const Case kCases[] = {
    {"plain text", "Hello, world!", "Hello, world!"},
    {"empty", "", ""},
    {"line breaks kept", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"equals sign", "a=b", "a=3Db"},
    {"blank inside a line", "a b", "a b"},
    {"blank before a line break", "a \r\nb", "a=20\r\nb"},
    {"tab at the end", "a\t", "a=09"},
    {"bytes above 127", "caf\xE9", "caf=E9"},
    {"control bytes", std::string("a\0b\x7F", 4), "a=00b=7F"},
    {"lone LF and CR", "a\nb\rc", "a=0Ab=0Dc"},
    {"dot at the start", ".hidden", "=2Ehidden"},
    {"dot after a line break", "a\r\n.\r\n..x", "a\r\n=2E\r\n=2E.x"},
    {"dot inside a line", "a.b", "a.b"},
    {"75 characters fit", std::string(75, 'x'), std::string(75, 'x')},
    {"76 characters get a soft break", std::string(76, 'x'), std::string(75, 'x') + "=\r\nx"},
    {"dot after a soft break", std::string(75, 'x') + ".", std::string(75, 'x') + "=\r\n=2E"},
    {"encoded byte not cut", std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
    {"blank before a soft break", std::string(74, 'x') + " y", std::string(74, 'x') + " =\r\ny"},
};

TEST(QuotedPrintable, EncodesEachCase) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EncodeQuotedPrintable(row.text), row.want);
    }
}

// However the text looks, the encoded lines are short, plain and never begin
// with a dot, so the data stream needs no dot of its own for them.
TEST(QuotedPrintable, LinesStayShortPlainAndDotSafe) {
    std::string text;
    for (int i = 0; i < 256; ++i) {
        text += std::string(static_cast<size_t>(i % 90), '.');
        text += static_cast<char>(i);
        text += (i % 3 == 0) ? "\r\n" : " ";
    }
    const std::string encoded = EncodeQuotedPrintable(text);
    size_t lineStart = 0;
    while (lineStart < encoded.size()) {
        size_t end = encoded.find("\r\n", lineStart);
        if (end == std::string::npos) {
            end = encoded.size();
        }
        const std::string line = encoded.substr(lineStart, end - lineStart);
        EXPECT_LE(line.size(), kQuotedPrintableLineLength) << line;
        EXPECT_FALSE(!line.empty() && line[0] == '.') << line;
        for (char ch : line) {
            EXPECT_TRUE(ch >= ' ' && ch <= '~') << "byte " << int(ch) << " in " << line;
        }
        EXPECT_FALSE(!line.empty() && (line.back() == ' ' || line.back() == '\t')) << line;
        lineStart = end + 2;
    }
}

struct UnstuffCase {
    const char* name;
    std::string typed;
};

const UnstuffCase kUnstuffCases[] = {
    {"no dots", "plain\r\ntext"},      {"first character", ".a"},
    {"after a line break", "a\r\n.b"}, {"several dots", "\r\n...\r\n."},
    {"dot inside", "a.b\r\nc."},       {"empty", ""},
};

TEST(QuotedPrintable, UnstuffingUndoesTheStoredBodysDots) {
    for (const UnstuffCase& row : kUnstuffCases) {
        SCOPED_TRACE(row.name);
        CString stored(std::string_view(row.typed));
        CMailMessage::StuffDots(stored);
        EXPECT_EQ(larkpost::UnstuffDots(stored.View()), row.typed);
    }
}

// The text part written in one pass from the typed text of a body that is
// only pointed to: the bytes EncodeTextPart makes of the stored body, for
// every row above taken as typed text (lone CR and LF included), through a
// small buffer.
TEST(QuotedPrintable, TextPartFromTheTypedTextIsTheStoredBodysPart) {
    std::vector<std::string> texts = {"a\nb\rc\r\n.d", "\n.\r.", std::string(80, '.'),
                                      std::string(74, 'x') + " \ny", "tab\t\r\n"};
    for (const Case& row : kCases) {
        texts.push_back(row.text);
    }
    for (const std::string& typed : texts) {
        SCOPED_TRACE(typed);
        CMailMessage message;
        message.SetBody(CString(std::string_view(typed)));
        std::string written;
        char buffer[5];
        larkpost::StringChunkWriter writer(&written, buffer, sizeof buffer);
        EXPECT_TRUE(larkpost::WriteTextPart(typed, writer));
        EXPECT_TRUE(writer.Flush());
        EXPECT_EQ(written, larkpost::EncodeTextPart(message.Body.View()));
    }
}

// The same for a text still URL-encoded, every byte escaped, long enough
// that its decoding's seams (every 8 KiB) fall on a blank before a line end,
// a CR before its LF, a dot after a line end, at every shift.
TEST(QuotedPrintable, TextPartFromAnEncodedTextIsTheStoredBodysPart) {
    static const char kHex[] = "0123456789ABCDEF";
    const std::string pattern = "x \r\n.a\t\n= \r.\xC3\xA9";
    for (size_t shift = 0; shift < pattern.size(); ++shift) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        std::string typed(shift, 'q');
        while (typed.size() < 2 * 8192 + 100) {
            typed += pattern;
        }
        std::string encoded;
        for (const char ch : typed) {
            const auto byte = static_cast<unsigned char>(ch);
            encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
        CMailMessage message;
        message.SetBody(CString(std::string_view(typed)));
        std::string written;
        larkpost::StringChunkWriter writer(&written);
        EXPECT_TRUE(larkpost::WriteTextPart(encoded, writer, larkpost::BodyForm::UrlEncoded));
        EXPECT_TRUE(written == larkpost::EncodeTextPart(message.Body.View()));
    }
}

}  // namespace
