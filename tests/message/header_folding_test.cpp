// Header text that would not travel as it is: encoded-words, folding at the
// places a field allows, and the header lines BuildHeader makes of long
// subjects and long recipient lists.
#include "message/header_folding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "message/mime_text.h"

namespace {

using larkpost::FoldPoint;

// The room counts the whole word, its "=?charset?Q?" and "?=" included: 12 characters for utf-8,
// 19 for windows-1252. In a room of 18, "a" and "=C3=A9" would need 12 + 1 + 6 = 19, so the letter
// goes to a second word. In the last row 19 + 1 + 3 = 23 fits 25 but another "=A9" makes 26; there
// the two bytes may part, since each is a character. Empty text gives no word at all.
TEST(EncodeWords, Cases) {
    struct Case {
        const char* name;
        std::string text;
        const char* charset;
        size_t firstRoom;
        std::string want;
    };
    const Case kCases[] = {
        {"empty", "", "utf-8", 75, ""},
        {"blank, specials and 8-bit bytes", "a b=?_\xe9", "windows-1252", 75,
         "=?windows-1252?Q?a_b=3D=3F=5F=E9?="},
        {"letters, digits and !*+-/ as they are", "Az09!*+-/", "utf-8", 75,
         "=?utf-8?Q?Az09!*+-/?="},
        {"phrase specials are encoded", "\"<>(),.:;@", "utf-8", 75,
         "=?utf-8?Q?=22=3C=3E=28=29=2C=2E=3A=3B=40?="},
        // 12 + 3 characters fit 15; the fourth byte starts a second word.
        {"a word holds what its room allows", "abcd", "utf-8", 15, "=?utf-8?Q?abc?= =?utf-8?Q?d?="},
        // "=C3=A9" does not fit beside "a" in 18: the whole character moves on.
        {"a UTF-8 character is never split", "a\xc3\xa9", "utf-8", 18,
         "=?utf-8?Q?a?= =?utf-8?Q?=C3=A9?="},
        {"a windows-1252 byte is one character", "a\xc3\xa9", "windows-1252", 25,
         "=?windows-1252?Q?a=C3?= =?windows-1252?Q?=A9?="},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::EncodeWords(row.text, row.charset, row.firstRoom, " "), row.want);
    }
}

// A point is an offset into the line and a flag. With false, the offset is that of a blank, and CR
// LF goes in front of it. With true, it is the place after a comma, and the fold adds a blank of
// its own, which counts towards the 998. In the third row the whole line is too long and 1004 is
// too far, so the fold is at 503, not at 2; the rest, 1 + 501 + 500 = 1002, is still too long and
// folds again at 1004.
TEST(FoldHeaderLine, Cases) {
    const std::string a500(500, 'a');
    struct Case {
        const char* name;
        std::string line;
        std::vector<FoldPoint> points;
        std::string want;
        // False when some line stays over 998 octets even after folding.
        bool fits;
    };
    const Case kCases[] = {
        {"998 octets stay one line",
         a500 + " " + std::string(497, 'b'),
         {{500, false}},
         a500 + " " + std::string(497, 'b'),
         true},
        {"999 octets fold at the blank",
         a500 + " " + std::string(498, 'b'),
         {{500, false}},
         a500 + "\r\n " + std::string(498, 'b'),
         true},
        {"the last point that fits is taken",
         "x," + a500 + "," + a500 + "," + a500,
         {{2, true}, {503, true}, {1004, true}},
         "x," + a500 + ",\r\n " + a500 + ",\r\n " + a500,
         true},
        {"a continuation line of 998 with its added blank",
         std::string(497, 'a') + "," + std::string(996, 'b') + "," + "c",
         {{498, true}, {1495, true}},
         std::string(497, 'a') + ",\r\n " + std::string(996, 'b') + ",\r\n c",
         true},
        {"the added blank makes it 999",
         std::string(497, 'a') + "," + std::string(997, 'b') + "," + "c",
         {{498, true}, {1496, true}},
         std::string(497, 'a') + ",\r\n " + std::string(997, 'b') + ",\r\n c",
         false},
        {"nothing to fold at", std::string(999, 'a'), {}, std::string(999, 'a'), false},
        {"the only point is too far: folded there, still too long",
         std::string(1000, 'a') + " b",
         {{1000, false}},
         std::string(1000, 'a') + "\r\n b",
         false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::string folded;
        EXPECT_EQ(larkpost::FoldHeaderLine(row.line, row.points, &folded), row.fits);
        // Compared for rows that do not fit as well: the output is filled in either case, with the
        // folds that could be made.
        EXPECT_EQ(folded, row.want);
    }
}

// The header line that starts with `field`, with its continuation lines.
std::string FieldOf(const std::string& header, const std::string& field) {
    // The field must not be the header's first line, as it is looked for behind a CR LF.
    const size_t start = header.find("\r\n" + field) + 2;
    size_t end = start;
    // Goes on over each line end that a blank follows; the CR LF that closes the field is left out
    // of the result.
    do {
        end = header.find("\r\n", end) + 2;
    } while (header[end] == ' ');
    return header.substr(start, end - 2 - start);
}

std::vector<std::string> LinesOf(const std::string& field) {
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        const size_t end = field.find("\r\n", at);
        // For the last line the count runs past the end, and substr cuts it to what is there.
        lines.push_back(field.substr(at, end - at));
        if (end == std::string::npos) {
            return lines;
        }
        at = end + 2;
    }
}

// The bytes that a value of Q encoded-words, one a line, carries; fails the
// test on a line over 76 characters, a word over 75, or (for utf-8) a word
// that splits a character.
std::string DecodedWords(const std::string& field, size_t nameLength) {
    std::string bytes;
    std::string charset;
    for (std::string line : LinesOf(field)) {
        EXPECT_LE(line.size(), larkpost::kEncodedWordLineLength) << line;
        // Both strings are empty only before the first line, which loses the field name; later
        // lines lose the one blank that folding needs. That blank is why a line may have 76
        // characters and a word 75.
        line.erase(0, bytes.empty() && charset.empty() ? nameLength : 1);
        EXPECT_LE(line.size(), larkpost::kMaxEncodedWordLength) << line;
        const size_t q = line.find("?Q?");
        EXPECT_EQ(line.rfind("=?", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "?=") << line;
        charset = line.substr(2, q - 2);
        std::string word;
        // Runs from behind "?Q?" and stops short of the closing "?=".
        for (size_t i = q + 3; i + 2 < line.size(); ++i) {
            if (line[i] == '_') {
                word += ' ';
            } else if (line[i] == '=') {
                word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                word += line[i];
            }
        }
        // Tested before the word is joined to the others, where a split character would no longer
        // show.
        if (charset == "utf-8") {
            EXPECT_TRUE(larkpost::IsValidUtf8(word)) << line;
        }
        bytes += word;
    }
    return bytes;
}

// A US-ASCII subject goes as it always did (8-bit ones: encoded_header_test).
TEST(BuildHeader, LongSubjectsFoldAtBlanksOrBecomeEncodedWords) {
    struct Case {
        const char* name;
        std::string subject;
        bool encoded;
    };
    // Ends at 240 times "word " and "end", 1,203 characters, so the line must fold at least once.
    std::string words;
    while (words.size() < 1200) {
        words += "word ";
    }
    words += "end";
    // The second row is 9 + 990 = 999 octets, one over the limit, with no blank to fold at. In the
    // third, folding at the blank after "[web]" would still leave a line of 1,201.
    const Case kCases[] = {
        {"1,200 characters with blanks fold", words, false},
        {"999 octets without a blank", std::string(990, 'a'), true},
        {"a prefix's blank alone cannot fold it", "[web] " + std::string(1200, 'a'), true},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.Subject = CString(row.subject);
        const std::string field = FieldOf(message.BuildHeader().Str(), "Subject: ");
        if (row.encoded) {
            EXPECT_EQ(DecodedWords(field, 9), row.subject);
            continue;
        }
        for (const std::string& line : LinesOf(field)) {
            EXPECT_LE(line.size(), larkpost::kMaxLineOctets);
        }
        // Taking out the CR LF alone must give back the subject, which shows that folding neither
        // added nor lost a blank.
        std::string unfolded = field;
        for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) {
            unfolded.erase(at, 2);
        }
        EXPECT_EQ(unfolded, "Subject: " + row.subject);
        EXPECT_GT(LinesOf(field).size(), 1u);
    }
}

TEST(BuildHeader, LongRecipientListsFoldBetweenEntriesNeverInsideAnAddress) {
    // The addresses and commas come to 2,389 characters, so "To: " needs several lines. With an
    // empty name, an entry is the bare address without angle brackets.
    CMailMessage message;
    std::string joined;
    for (int i = 0; i < 100; ++i) {
        const std::string address = "recipient" + std::to_string(i) + "@example.org";
        message.AddRecipient(CMailAddress(CString(), CString(address)), RecipientKind::To);
        joined += (i > 0 ? "," : "") + address;
    }
    // One entry longer than a line: only the blanks of its name can fold it.
    std::string longName;
    while (longName.size() < 1100) {
        longName += "Name ";
    }
    longName += "End";
    message.AddRecipient(CMailAddress(CString(longName), CString("long@example.org")),
                         RecipientKind::Cc);
    const std::string header = message.BuildHeader().Str();

    for (const char* field : {"To: ", "Cc: "}) {
        SCOPED_TRACE(field);
        const std::string text = FieldOf(header, field);
        const std::vector<std::string> lines = LinesOf(text);
        EXPECT_GT(lines.size(), 1u);
        for (const std::string& line : lines) {
            // The last line is recognised by its address in the vector, which works because the
            // loop goes by reference. Other lines have to end in a comma or hold no "<".
            EXPECT_LE(line.size(), larkpost::kMaxLineOctets);
            // A line never ends inside an address: it ends after a comma
            // or before a blank of a name.
            EXPECT_TRUE(&line == &lines.back() || line.back() == ',' ||
                        line.find('<') == std::string::npos)
                << line;
        }
    }
    std::string to = FieldOf(header, "To: ");
    // Undoes only folds made right after a comma, together with the blank they added. A fold
    // anywhere else would stay in the text and fail the comparison.
    for (size_t at; (at = to.find(",\r\n ")) != std::string::npos;) {
        to.replace(at, 4, ",");
    }
    EXPECT_EQ(to, "To: " + joined);
    std::string cc = FieldOf(header, "Cc: ");
    // Here the folds use blanks the name already has, so only the CR LF is removed.
    for (size_t at; (at = cc.find("\r\n")) != std::string::npos;) {
        cc.erase(at, 2);
    }
    EXPECT_EQ(cc, "Cc: " + longName + " <long@example.org>");
}

}  // namespace
