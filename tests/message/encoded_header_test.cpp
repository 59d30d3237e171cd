// Header text outside US-ASCII as encoded-words: each word's edge at 75
// characters and at a character's last byte, the choice of Q or B, and the
// Subject and address lines BuildHeader makes of it, folded at 78 where a
// blank allows, decoding back to the text that was stored.
#include "message/encoded_header.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "message/header_folding.h"
#include "message/mail_message.h"
#include "message/mime_text.h"

namespace {

using larkpost::WordEncoding;

// `times` counts copies, not bytes: Repeat(kZhe, 23) is 23 letters but 46 bytes, and base64
// lengths follow the bytes.
std::string Repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Written as byte escapes, so the tests do not depend on the encoding of the source. In a Q word
// each of these bytes costs three characters: kE and kZhe take 6, kSmile takes 12.
const std::string kE = "\xc3\xa9";              // é, two bytes
const std::string kZhe = "\xd0\x96";            // Ж, two bytes
const std::string kSmile = "\xf0\x9f\x98\x80";  // four bytes

// Each row encodes just the first word of its text. A utf-8 Q word of 75 has 75 - 12 = 63
// characters of payload: 57 letters and kE (6 as "=C3=A9") fill it, so 59 bytes are taken. After
// 58 letters only 5 are left, so kE waits for the next word and this one ends at 58 + 12 = 70.
// With a room of 5, kSmile still goes in and the word grows to 12 + 12 = 24; taking nothing would
// leave a loop over the text stuck.
TEST(EncodeOneWord, EdgesOfAWord) {
    struct Case {
        const char* name;
        std::string text;
        const char* charset;
        WordEncoding encoding;
        size_t room;
        size_t taken;  // bytes of `text` the word holds
        size_t wordLength;
    };
    // "=?utf-8?Q?" and "?=" take 12 of a word's 75 characters.
    const Case kCases[] = {
        {"Q: exactly 75", std::string(63, 'a'), "utf-8", WordEncoding::Q, 75, 63, 75},
        {"Q: one past 75 moves on", std::string(64, 'a'), "utf-8", WordEncoding::Q, 75, 63, 75},
        {"Q: a character ending at 75", std::string(57, 'a') + kE, "utf-8", WordEncoding::Q, 75, 59,
         75},
        {"Q: a character that would pass 75 moves whole", std::string(58, 'a') + kE, "utf-8",
         WordEncoding::Q, 75, 58, 70},
        // 45 bytes are 60 base64 characters, 72 in all; 46 would be 64.
        {"B: 22 two-byte letters fit", Repeat(kZhe, 23), "utf-8", WordEncoding::B, 75, 44, 72},
        {"B: a four-byte character is never split", std::string(42, 'a') + kSmile, "utf-8",
         WordEncoding::B, 75, 42, 68},
        {"B: a four-byte character ending at 45 bytes", std::string(41, 'a') + kSmile, "utf-8",
         WordEncoding::B, 75, 45, 72},
        // "=?windows-1252?Q?" is 17.
        {"windows-1252: one byte a character", std::string(53, 'a') + "\xe9\xe9", "windows-1252",
         WordEncoding::Q, 75, 54, 75},
        {"a room too small still takes one character", kSmile, "utf-8", WordEncoding::Q, 5, 4, 24},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Starts at 0, so the offset the call leaves in it is also the number of bytes the word
        // took.
        size_t at = 0;
        const std::string word =
            larkpost::EncodeOneWord(row.text, &at, row.charset, row.encoding, row.room);
        EXPECT_EQ(at, row.taken);
        EXPECT_EQ(word.size(), row.wordLength) << word;
    }
}

// The shorter form does not win by itself: "caf" + kE is 3 + 6 = 9 characters in Q and 8 in
// base64, yet Q is wanted because its letters stay legible. Five kZhe cost 30 in Q against 16, and
// the two CJK characters 18 against 8, so there B is wanted.
TEST(ChooseWordEncoding, QWhereItReadsBase64WhereItIsMuchShorter) {
    struct Case {
        std::string text;
        const char* charset;
        WordEncoding want;
    };
    const Case kCases[] = {
        {"caf" + kE, "utf-8", WordEncoding::Q},
        {"J" + kE + "r" + kE + "me M" + kE + "ller", "utf-8", WordEncoding::Q},
        {"ab " + kSmile + kSmile, "utf-8", WordEncoding::Q},  // as many: Q
        {"a " + kSmile + kSmile, "utf-8", WordEncoding::B},
        {Repeat(kZhe, 5), "utf-8", WordEncoding::B},
        {"\xe4\xbd\xa0\xe5\xa5\xbd", "utf-8", WordEncoding::B},  // two CJK characters
        {"caf\xe9", "windows-1252", WordEncoding::Q},
        {"\x80", "windows-1252", WordEncoding::Q},  // "=80" is shorter than "gA=="
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(larkpost::ChooseWordEncoding(row.text, row.charset), row.want);
    }
}

// The header line that starts with `field`, with its continuation lines.
std::string FieldOf(const std::string& header, const std::string& field) {
    // The CR LF in front ties the match to the start of a line, so "To: " is not found inside a
    // name such as "Reply-To: "; the + 2 steps over it. The header's very first line has no CR LF
    // before it and is tested separately.
    const size_t start = header.find("\r\n" + field) != std::string::npos
                             ? header.find("\r\n" + field) + 2
                             : (header.rfind(field, 0) == 0 ? 0 : std::string::npos);
    EXPECT_NE(start, std::string::npos) << field;
    size_t end = start;
    // `end` lands just past each CR LF. A blank there marks a continuation line, so the search
    // goes on; anything else ends the field. At the end of the header, header[end] reads the
    // string's terminating zero, which ends the loop too.
    do {
        end = header.find("\r\n", end) + 2;
    } while (header[end] == ' ');
    return header.substr(start, end - 2 - start);
}

std::vector<std::string> LinesOf(const std::string& field) {
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
        const size_t end = field.find("\r\n", at);
        // On the last line `end` is npos and the count is far too large, but substr stops at the
        // end of the text. A field without CR LF gives one line, so the result is never empty.
        lines.push_back(field.substr(at, end - at));
        if (end == std::string::npos) {
            return lines;
        }
        at = end + 2;
    }
}

// Gives -1 for a character outside the alphabet, the padding "=" included; DecodeWord stops at "="
// before it would ask for its value.
int Base64Value(char ch) {
    const std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const size_t at = digits.find(ch);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The text an encoded-word carries, or false when `word` is none; checks
// its length and (for utf-8) that it holds whole characters.
bool DecodeWord(const std::string& word, std::string* text) {
    if (word.size() < 8 || word.rfind("=?", 0) != 0 || word.substr(word.size() - 2) != "?=") {
        return false;
    }
    // The search starts at 2 to skip the "?" of the opening "=?".
    const size_t q = word.find('?', 2);
    const std::string charset = word.substr(2, q - 2);
    const char encoding = word[q + 1];
    // The payload starts after "?Q?", and the 5 is those three characters and the closing "?=".
    // For "=?utf-8?Q?caf=C3=A9?=", q is 7 and the size 21, so 21 - 7 - 5 = 9 characters are taken
    // from offset 10: "caf=C3=A9".
    const std::string payload = word.substr(q + 3, word.size() - q - 5);
    EXPECT_LE(word.size(), larkpost::kMaxEncodedWordLength) << word;
    std::string bytes;
    if (encoding == 'Q') {
        for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] == '_') {
                bytes += ' ';
            } else if (payload[i] == '=') {
                bytes += static_cast<char>(std::stoi(payload.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                bytes += payload[i];
            }
        }
    } else {
        EXPECT_EQ(encoding, 'B') << word;
        // `group` collects six bits a digit and `bits` counts those not yet given out. For "w6k="
        // the digits are 48, 58 and 36: after the second, 12 bits are held and the upper 8 give
        // 0xC3; after the third, 10 are held and give 0xA9. The 2 bits left at "=" are dropped.
        // Older bits stay in `group` above the byte, hence the mask with 0xFF.
        unsigned group = 0;
        int bits = 0;
        for (const char ch : payload) {
            if (ch == '=') {
                break;
            }
            group = (group << 6) | static_cast<unsigned>(Base64Value(ch));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes += static_cast<char>((group >> bits) & 0xFF);
            }
        }
    }
    // Checked word by word: once the words are joined, a character split between two of them would
    // look whole again.
    if (charset == "utf-8") {
        EXPECT_TRUE(larkpost::IsValidUtf8(bytes)) << word;
    }
    *text += bytes;
    return true;
}

// A field's value as a reader of RFC 2047 sees it: unfolded, each encoded
// word decoded, the blanks between two encoded-words dropped.
std::string Decoded(const std::string& field, size_t nameLength) {
    // `nameLength` covers the name, the colon and the blank: 9 for "Subject: ", 4 for "To: ".
    std::string value = field.substr(nameLength);
    // Only the CR LF goes. The blank that begins the continuation line stays, since it is part of
    // the value unless it stands between two encoded-words.
    for (size_t at; (at = value.find("\r\n")) != std::string::npos;) {
        value.erase(at, 2);
    }
    std::string out;
    // Blanks are held back until the next word is known, because whether they count depends on the
    // words on both sides.
    std::string blanks;
    bool lastEncoded = false;
    for (size_t at = 0; at < value.size();) {
        if (value[at] == ' ') {
            blanks += ' ';
            ++at;
            continue;
        }
        // Blanks around a comma are left out, folded or not, so a list comes back with bare
        // commas. Clearing lastEncoded keeps the entry after the comma from being joined to the
        // one before.
        if (value[at] == ',') {  // an address list's separator
            out += ',';
            blanks.clear();
            lastEncoded = false;
            ++at;
            while (at < value.size() && value[at] == ' ') {
                ++at;  // a fold after the comma
            }
            continue;
        }
        const size_t end = std::min(value.find_first_of(" ,", at), value.size());
        const std::string word = value.substr(at, end - at);
        std::string text;
        const bool encoded = DecodeWord(word, &text);
        // "=?utf-8?Q?caf=C3=A9?= bar" keeps its blank, as one side is plain; between two
        // encoded-words it only separates them and is dropped.
        if (!(encoded && lastEncoded)) {
            out += blanks;
        }
        out += encoded ? text : word;
        blanks.clear();
        lastEncoded = encoded;
        at = end;
    }
    // Blanks at the very end have no word after them to bring them out, so they are added here.
    return out + blanks;
}

void ExpectWellFormed(const std::string& field, size_t longestLine) {
    for (const std::string& line : LinesOf(field)) {
        EXPECT_LE(line.size(), longestLine) << line;
    }
    EXPECT_FALSE(larkpost::HoldsEightBit(field)) << field;
}

TEST(EncodedSubject, DecodesToTheStoredTextWithinTheLineLength) {
    struct Case {
        const char* name;
        std::string subject;
        size_t longestLine;  // 78, or what an unbreakable word leaves
    };
    // The decoded text must equal the subject byte for byte. So blanks that fall between two
    // encoded-words have to be carried inside a word, and a typed "=?utf-8?Q?x?=" has to be
    // encoded itself: left as it is, it would decode to "x".
    const Case kCases[] = {
        {"a German phrase",
         "Gr\xc3\xbc\xc3\x9f"
         "e aus K\xc3\xb6ln und " +
             kE + "t" + kE,
         78},
        {"1,200 Cyrillic letters without a blank", Repeat(kZhe, 1200), 78},
        {"Cyrillic words with blanks", Repeat(Repeat(kZhe, 7) + " ", 60), 78},
        {"emoji between ASCII words", Repeat("ok " + kSmile + " ", 40), 78},
        {"blanks at both ends and doubled", "  caf" + kE + "   bar  ", 78},
        {"a text that looks encoded", "=?utf-8?Q?x?= caf" + kE, 78},
        {"windows-1252", "Caf\xe9 cr\xe8me " + std::string(100, 'x'), 9 + 100},
        // No blank in it: an ASCII word longer than a line stays whole.
        {"a long ASCII word beside an 8-bit one", "caf" + kE + " " + std::string(100, 'w') + " end",
         1 + 100},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.Subject = CString(row.subject);
        const std::string field = FieldOf(message.BuildHeader().Str(), "Subject: ");
        ExpectWellFormed(field, row.longestLine);
        EXPECT_EQ(Decoded(field, 9), row.subject);
    }
}

// "Subject: =?utf-8?Q?caf=C3=A9?=" is 30 characters.
TEST(EncodedSubject, ALineOf78StaysAndOneOf79FoldsAtItsBlank) {
    // 30 + 1 + 47 is 78 and stays on one line; one more letter makes 79. The fold puts CR LF
    // before the blank already there, so no blank is added.
    const std::string cafe = "caf" + kE;
    const struct {
        const char* name;
        std::string subject;
        std::string want;
    } kCases[] = {
        {"78", cafe + " " + std::string(47, 'x'),
         "Subject: =?utf-8?Q?caf=C3=A9?= " + std::string(47, 'x')},
        {"79", cafe + " " + std::string(48, 'x'),
         "Subject: =?utf-8?Q?caf=C3=A9?=\r\n " + std::string(48, 'x')},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        message.Subject = CString(row.subject);
        EXPECT_EQ(FieldOf(message.BuildHeader().Str(), "Subject: "), row.want);
    }
}

// The limit of 78 is not applied to plain ASCII: the last subject makes a line of 9 + 153 = 162
// characters and stays unfolded. Text that looks like an encoded-word also goes out as typed.
TEST(EncodedSubject, ASevenBitSubjectIsUnchanged) {
    for (const std::string& subject :
         {std::string("Hello"), std::string("[web] =?utf-8?Q?x?= & <stuff>"),
          Repeat("word ", 30) + "end"}) {
        SCOPED_TRACE(subject);
        CMailMessage message;
        message.Subject = CString(subject);
        EXPECT_EQ(FieldOf(message.BuildHeader().Str(), "Subject: "), "Subject: " + subject);
    }
}

TEST(EncodedAddressLine, FoldsAt78AndDecodesToTheNames) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> to;  // name, address
        size_t lines;
    };
    // For the ten names, an entry is a word of 24, a blank, an address of 18 in its brackets and a
    // comma: 44. Two do not fit 78, so each has its own line. The 80 Cyrillic letters are 160
    // bytes, split 44 + 44 + 44 + 28 into four words; the last, 52 long, leaves room for the
    // address on its line.
    const Case kCases[] = {
        {"one encoded name: 122 characters before",
         {{"J" + kE + "r" + kE + "me M" + kE + "ller-L" + kE + "denscheidt",
           "jerome.mueller-luedenscheidt@example.org"},
          {"Ann", "ann@example.org"}},
         2},
        {"ten names",
         std::vector<std::pair<std::string, std::string>>(10,
                                                          {"Ren" + kE + " Ng", "rene@example.org"}),
         10},
        {"a long Cyrillic name", {{Repeat(kZhe, 80), "z@example.org"}}, 4},
        {"ASCII names beside an encoded one",
         {{"Dr. Ann \"A\" Smith", "ann@example.org"}, {"Bj" + kE, "b@example.org"}},
         1},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage message;
        std::string names;
        for (const auto& [name, address] : row.to) {
            message.AddRecipient(CMailAddress(CString(name), CString(address)), RecipientKind::To);
            // Joined by a bare comma, because Decoded drops the blanks after one.
            names += (names.empty() ? "" : ",") + name + " <" + address + ">";
        }
        const std::string field = FieldOf(message.BuildHeader().Str(), "To: ");
        ExpectWellFormed(field, 78);
        EXPECT_EQ(LinesOf(field).size(), row.lines) << field;
        EXPECT_EQ(Decoded(field, 4), names);
    }
}

}  // namespace

// A list whose text ends at a zero byte after a comma (the next entry has no
// address left), with a long 8-bit name before it, ends after that comma: no
// line of blanks alone, which a reader takes for the header's end.
TEST(EncodedAddressLine, AnEntryWithNothingLeftAddsNoFold) {
    // The zero byte is added as a std::string of its own: within a literal, "\0" would end the
    // text that operator+ reads.
    const std::string text = std::string(" xh\rc x8") + std::string(26, 'O') + "\xA8\xB0" +
                             std::string(6, 'O') + " <a(%b@-I>;;" + std::string(1, '\0') +
                             "\x9C\x9C\x9C;";
    CMailMessage message;
    message.ParseRecipients(CString(text), RecipientKind::Cc);
    const std::string header(message.BuildHeader().View());
    EXPECT_EQ(header.find("\r\n \r\n"), std::string::npos) << header;
    // Shows that the entry before the zero byte was written, so the check above does not pass
    // merely because the field is absent.
    EXPECT_NE(header.find("<a(%b@-I>"), std::string::npos) << header;
}
