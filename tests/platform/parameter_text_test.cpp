// URL decoding of names and values, as a table of hostile and ordinary texts,
// whole and a piece at a time; a parameter handed over still encoded.
#include "platform/parameter_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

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

// The decoder as the rule reads, one byte at a time: the model the fast
// decoder must match.
std::string DecodedByTheRule(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto hex = [&](size_t at) {
            return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) != 0;
        };
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else if (hex(i + 1) && hex(i + 2)) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += '?';
            i += hex(i + 1) ? 2 : 1;
        }
    }
    return out;
}

// Every escape and "+" at every place within the eight bytes the decoder
// looks at together, and texts that end at each place in them.
TEST(DecodeUrlText, EveryAlignmentDecodesByTheRule) {
    const std::string pieces = "a+b%41c%4gd%%e+%fF+%0D%0A+x%2B%4%";
    for (size_t shift = 0; shift < 16; ++shift) {
        for (size_t cut = 0; cut <= pieces.size(); ++cut) {
            const std::string text = std::string(shift, 'q') + pieces.substr(0, cut);
            SCOPED_TRACE(text);
            const CString decoded = DecodeUrlText(text);
            EXPECT_EQ(decoded.Str(), DecodedByTheRule(text));
            if (decoded.Str().size() >= 30) {  // shorter ones live in the string's own room
                EXPECT_EQ(decoded.Str().capacity(), decoded.Str().size());
            }
        }
    }
}

// Decoded a piece at a time into small rooms, a text reads as it does whole.
TEST(DecodeUrlText, APieceAtATimeDecodesAsTheWhole) {
    const std::string text = "a+b%41c%4gd%%e+%fF+%0D%0A+x%2B%4%" + std::string(40, 'z') + "%4";
    for (size_t room = 1; room <= 20; ++room) {
        SCOPED_TRACE("room of " + std::to_string(room));
        std::string joined;
        std::string_view rest = text;
        while (!rest.empty()) {
            std::string piece(room, '\0');
            size_t written = 0;
            const size_t used = DecodeUrlSome(rest, piece.data(), room, &written);
            ASSERT_GT(used, 0u);
            joined.append(piece, 0, written);
            rest.remove_prefix(used);
        }
        EXPECT_EQ(joined, DecodeUrlText(text).Str());
    }
}

// Which texts decode to a zero byte: "%00" where it is an escape (the
// escapes before it decide), or the byte itself; at every place within the
// bytes looked at together.
TEST(DecodesToZeroByte, OnlyAnEscapeOfZeroOrTheByte) {
    struct Case {
        const char* name;
        std::string text;
        bool zero;
    };
    const Case kCases[] = {
        {"empty", "", false},
        {"the escape", "%00", true},
        {"after text", "a+b%00", true},
        {"taken by a broken escape before it", "%%00", false},
        {"after a broken escape that ends before it", "%G%00", true},
        {"a hex digit and a non-hex eat the percent", "%0%00", false},
        {"the byte itself", std::string("a\0b", 3), true},
        {"no zero at all", "%30%20%0D%0A", false},
        {"cut short", "%0", false},
    };
    for (const Case& row : kCases) {
        for (size_t shift = 0; shift < 20; ++shift) {
            SCOPED_TRACE(std::string(row.name) + ", behind " + std::to_string(shift));
            const std::string text = std::string(shift, 'x') + row.text + std::string(shift, 'y');
            EXPECT_EQ(DecodesToZeroByte(text), row.zero);
            EXPECT_EQ(DecodesToZeroByte(text),
                      DecodeUrlText(text).View().find('\0') != std::string_view::npos);
        }
    }
}

// An ITS_PSTR_ENCODED parameter is bound as the request gave it, and refused
// as a decoded one is when it would decode to a zero byte.
TEST(BindParameters, AnEncodedParameterKeepsItsEncoding) {
    static constexpr BYTE kTypes[] = {ITS_PSTR, ITS_PSTR_ENCODED};
    const ParseMapEntry entry{ParseMapEntry::Kind::Command, "Cmd", nullptr, kTypes, 2, "a b"};
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string a;
        std::string b;
    };
    const Case kCases[] = {
        {"named", "a=x%41&b=y%41+z", callOK, "xA", "y%41+z"},
        {"bare", "x+1&%41%%", callOK, "x 1", "%41%%"},
        {"a broken escape before 00", "a=&b=%%00", callOK, "", "%%00"},
        {"decodes to a zero byte", "a=&b=x%00y", callBadParam, "", ""},
        {"holds a zero byte", std::string("a=&b=x\0y", 9), callBadParam, "", ""},
        {"the decoded one still refused", "a=%00&b=", callBadParam, "", ""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<CString> values;
        EXPECT_EQ(BindParameters(entry, row.text, '&', values), row.result);
        if (row.result == callOK) {
            EXPECT_EQ(values[0].Str(), row.a);
            EXPECT_EQ(values[1].Str(), row.b);
        }
    }
}

}  // namespace
}  // namespace larkpost
