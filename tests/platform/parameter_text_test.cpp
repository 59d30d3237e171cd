// URL decoding of names and values, as a table of hostile and ordinary texts.
#include "platform/parameter_text.h"

#include <gtest/gtest.h>

#include <string>

namespace larkpost {
namespace {

using namespace std::string_literals;

TEST(DecodeUrlText, TableOfTexts) {
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case kCases[] = {
        {"plain", "abc", "abc"},
        {"empty", "", ""},
        {"plus is a space", "a+b++", "a b  "},
        {"escape upper and lower case", "%41%6a%4A%fF", "AjJ\xff"},
        {"escaped plus stays a plus", "%2B", "+"},
        {"escaped zero byte", "a%00b", "a\0b"s},
        {"percent alone at the end", "ab%", "ab?"},
        {"one hex digit at the end", "ab%4", "ab?"},
        {"non-hex first: one character eaten", "%G1", "?1"},
        {"non-hex second: both eaten", "%4G1", "?1"},
        {"percent after percent", "%%41", "?41"},
        {"space after percent", "% 1", "?1"},
        {"control bytes pass", "\x01\t\r\n", "\x01\t\r\n"},
    };
    // Behind a long run of plain text, each row also shows that the decoded
    // text is given exactly its own length of memory (neither cut nor padded).
    const std::string run(64, 'x');
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(DecodeUrlText(row.text).Str(), row.want);
        const CString decoded = DecodeUrlText(run + row.text);
        EXPECT_EQ(decoded.Str(), run + row.want);
        EXPECT_EQ(decoded.Str().capacity(), decoded.Str().size());
    }
}

}  // namespace
}  // namespace larkpost
