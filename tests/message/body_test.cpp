#include <gtest/gtest.h>

#include <string>

#include "message/mail_message.h"

namespace {

struct TextCase {
    const char* name;
    std::string in;
    std::string out;
};

// StuffDots on its own: dots are added, nothing else changes (lone LF and
// lone CR included).
const TextCase kStuffCases[] = {
    {"empty", "", ""},
    {"no line-initial dot", "a.b\r\nc . d\n", "a.b\r\nc . d\n"},
    {"dot CR LF", ".\r\n", "..\r\n"},
    {"dot after CR LF", "a\r\n.b", "a\r\n..b"},
    {"dots after lone LFs", "\n.\n.", "\n..\n.."},
    {"line of two dots gains one", "\n..", "\n..."},
    {"inner dot unchanged", "x.y", "x.y"},
    {"dot after lone CR unchanged", "a\r.b", "a\r.b"},
    {"first character", ".hidden", "..hidden"},
    {"ends with LF dot", "end\n.", "end\n.."},
    {"lines of single dots", ".\r\n.\r\n.\r\n", "..\r\n..\r\n..\r\n"},
    {"NUL bytes kept", std::string("\0\n.\0", 4), std::string("\0\n..\0", 5)},
};

TEST(StuffDots, Cases) {
    for (const TextCase& row : kStuffCases) {
        SCOPED_TRACE(row.name);
        CString text{std::string_view(row.in)};
        CMailMessage::StuffDots(text);
        EXPECT_EQ(text.Str(), row.out);
    }
}

// SetBody: every lone LF and lone CR becomes CR LF first, then dots are stuffed.
const TextCase kBodyCases[] = {
    {"empty", "", ""},
    {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
    {"lone LF", "a\nb\n", "a\r\nb\r\n"},
    {"lone CR", "a\rb\r", "a\r\nb\r\n"},
    {"CR CR LF", "a\r\r\nb", "a\r\n\r\nb"},
    {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb"},
    {"dot after lone CR now begins a line", "a\r.b", "a\r\n..b"},
    {"dot after lone LF", "a\n.\n", "a\r\n..\r\n"},
    {"lone end-of-data mark is stuffed", "x\r\n.\r\ny", "x\r\n..\r\ny"},
    {"smuggling attempt with bare LF", "x\n.\r\nMAIL FROM:<e@v>", "x\r\n..\r\nMAIL FROM:<e@v>"},
    {"first dot", ".", ".."},
};

TEST(SetBody, Cases) {
    for (const TextCase& row : kBodyCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.SetBody(CString(std::string_view(row.in)));
        EXPECT_EQ(message.Body.Str(), row.out);
    }
}

TEST(SetBody, SecondCallReplacesAndNeverStuffsTwice) {
    CMailMessage message;
    message.SetBody(".first");
    message.SetBody(".second");
    EXPECT_EQ(message.Body, "..second");
}

// A 1 MiB body of line-initial dots and bare line ends is prepared in one pass.
TEST(SetBody, LargeBodyOfDots) {
    constexpr size_t kLines = 1 << 19;  // ".\n" each: 1 MiB
    std::string in;
    std::string want;
    for (size_t i = 0; i < kLines; ++i) {
        in += ".\n";
        want += "..\r\n";
    }
    CMailMessage message;
    message.SetBody(CString(std::string_view(in)));
    EXPECT_EQ(message.Body.GetLength(), static_cast<int>(want.size()));
    EXPECT_TRUE(message.Body.Str() == want);

    CString text{std::string_view(in)};
    CMailMessage::StuffDots(text);
    EXPECT_EQ(text.GetLength(), static_cast<int>(in.size() + kLines));
}

}  // namespace
