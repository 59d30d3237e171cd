// Which text counts as UTF-8, and so which charset labels it.
#include "message/mime_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, ValidityAndCharset) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The refused rows break different rules. C0 AF would be a long way to write the slash, and F4
    // 90 80 80 comes to U+110000, one past the last code point. The final row splits its literal
    // because \xc3a would be read as a single escape.
    const Case kCases[] = {
        {"plain ASCII", "Hello, world", true},
        {"two bytes", "\xc3\xa9", true},
        {"three bytes", "\xe2\x98\x95", true},
        {"four bytes", "\xf0\x9f\x98\x80", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"Cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true},
        {"windows-1252 letter", "caf\xe9", false},
        {"lone continuation byte", "\x80", false},
        {"overlong two bytes", "\xc0\xaf", false},
        {"overlong three bytes", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut short at the end", "ab\xe2\x98", false},
        {"ASCII where a continuation belongs",
         "\xc3"
         "a",
         false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::IsValidUtf8(row.text), row.valid);
        // ASCII is valid UTF-8 too, so CharsetOf names it utf-8 and not us-ascii.
        EXPECT_STREQ(larkpost::CharsetOf(row.text), row.valid ? "utf-8" : "windows-1252");
    }
}

}  // namespace
