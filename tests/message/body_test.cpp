#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "message/body_text.h"
#include "message/chunk_writer.h"
#include "message/mail_message.h"
#include "message/mime_text.h"
#include "platform/parameter_text.h"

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

struct PieceBuffer {
    std::vector<char> bytes;
};

// Hands on pieces of at most `size` bytes and keeps them all; fails once
// `failAfter` bytes would have gone through.
class PiecesWriter : private PieceBuffer, public larkpost::ChunkWriter {
  public:
    explicit PiecesWriter(size_t size, size_t failAfter = SIZE_MAX)
        : PieceBuffer{std::vector<char>(size)},
          ChunkWriter(bytes.data(), bytes.size()),
          m_failAfter(failAfter) {}
    std::string out;

  protected:
    bool Deliver(const char* data, size_t length) override {
        if (out.size() + length > m_failAfter) {
            return false;
        }
        out.append(data, length);
        return true;
    }

  private:
    size_t m_failAfter;
};

// The one pass on the way to the wire gives SetBody's bytes for every row,
// whatever the buffer it writes through, and measures them as they will be.
TEST(PreparedBody, SameBytesAsTheStoredBodyThroughAnyBuffer) {
    for (const TextCase& row : kBodyCases) {
        for (size_t size : {0, 1, 2, 3, 7, 4096}) {
            SCOPED_TRACE(std::string(row.name) + ", buffer of " + std::to_string(size));
            PiecesWriter writer(size);
            EXPECT_TRUE(larkpost::WritePreparedBody(row.in, writer));
            EXPECT_TRUE(writer.Flush());
            EXPECT_EQ(writer.out, row.out);
        }
        // Behind lines of every length up to 15, the row's bytes fall at
        // every place within the eight bytes the pass looks at together.
        for (size_t shift = 0; shift < 16; ++shift) {
            SCOPED_TRACE(std::string(row.name) + ", behind " + std::to_string(shift));
            const std::string before = std::string(shift, 'x') + "\r\n";
            const std::string typed = before + row.in + std::string(shift, 'y');
            const std::string want = before + row.out + std::string(shift, 'y');
            PiecesWriter writer(4096);
            EXPECT_TRUE(larkpost::WritePreparedBody(typed, writer));
            EXPECT_TRUE(writer.Flush());
            EXPECT_EQ(writer.out, want);
            const larkpost::BodyShape shape = larkpost::MeasureBody(typed);
            EXPECT_EQ(shape.preparedLength, want.size());
            EXPECT_EQ(shape.longestLine, larkpost::LongestLineLength(want));
            EXPECT_FALSE(shape.eightBit);
            EXPECT_TRUE(larkpost::MeasureBody(typed + "\x80").eightBit);
        }
    }
}

TEST(PreparedBody, StopsWhenTheReceiverFails) {
    PiecesWriter writer(4, /*failAfter=*/8);
    EXPECT_FALSE(larkpost::WritePreparedBody("line one\nline two\n", writer));
    EXPECT_TRUE(writer.Failed());
    EXPECT_FALSE(writer.Put('x'));
    EXPECT_EQ(writer.out, "line one");
}

// What the header and the transfer ask of a body that is only pointed to:
// the 998-octet line limit counted on the prepared text (a leading dot
// counts, a lone CR ends a line), and 8-bit text.
TEST(SetBodyReference, MeasuredAsTheStoredBodyWouldBe) {
    struct Case {
        const char* name;
        std::string text;
        bool quotedPrintable;
        bool eightBit;
    };
    const std::string x997(997, 'x');
    const Case kCases[] = {
        {"998 octets: at the limit", x997 + "x", false, false},
        {"999 octets: past it", x997 + "xx", true, false},
        {"997 and a leading dot: 998 prepared", "." + std::string(996, 'x'), false, false},
        {"998 and a leading dot: 999 prepared", "." + x997, true, false},
        {"lone CR ends the line", x997 + "\r" + x997, false, false},
        {"CR LF not counted", x997 + "x\r\n" + x997, false, false},
        {"UTF-8", "caf\xC3\xA9", false, true},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        CMailMessage stored;
        stored.SetBody(CString(std::string_view(row.text)));
        CMailMessage referenced;
        referenced.SetBodyReference(row.text);
        EXPECT_EQ(stored.BodyNeedsQuotedPrintable(), row.quotedPrintable);
        EXPECT_EQ(referenced.BodyNeedsQuotedPrintable(), row.quotedPrintable);
        EXPECT_EQ(larkpost::MeasureBody(row.text).eightBit, row.eightBit);
        EXPECT_TRUE(referenced.Body.IsEmpty());
        EXPECT_EQ(referenced.GetBodyReference(), row.text);
    }
}

TEST(SetBodyReference, SetBodyReplacesItAndTheOtherWayRound) {
    CMailMessage message;
    message.SetBodyReference("pointed to");
    message.SetBody(".stored");
    EXPECT_TRUE(message.GetBodyReference().empty());
    EXPECT_EQ(message.Body, "..stored");
    message.SetBodyReference("again");
    EXPECT_TRUE(message.Body.IsEmpty());
}

// The header's MIME lines (charset, 8bit or quoted-printable) are the same
// for a body pointed to as for the same body stored.
TEST(SetBodyReference, HeaderLabelsAsForTheStoredBody) {
    auto labels = [](const CMailMessage& message) {
        const std::string header = message.BuildHeader().Str();
        const size_t at = header.find("MIME-Version");
        return at == std::string::npos ? std::string() : header.substr(at);
    };
    for (const std::string& text :
         {std::string("plain"), std::string("caf\xC3\xA9"), std::string("caf\xE9"),
          std::string(1200, 'x'), "." + std::string(998, 'x') + "\n\xC3\xA9"}) {
        SCOPED_TRACE(text.substr(0, 20));
        CMailMessage stored;
        stored.SetBody(CString(std::string_view(text)));
        CMailMessage referenced;
        referenced.SetBodyReference(text);
        EXPECT_EQ(labels(referenced), labels(stored));
    }
}

// Ways a form may send a typed text: every byte escaped; as browsers send
// it (letters and digits kept, blanks as "+", the rest escaped); and raw,
// with line ends, dots and 8-bit bytes unescaped as a POST body may hold them.
std::vector<std::string> Encodings(std::string_view typed) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string every;
    std::string browser;
    std::string raw;
    for (const char ch : typed) {
        const auto byte = static_cast<unsigned char>(ch);
        const std::string escape = {'%', kHex[byte >> 4], kHex[byte & 15]};
        every += escape;
        browser += std::isalnum(byte) != 0 ? std::string(1, ch) : ch == ' ' ? "+" : escape;
        raw += ch == '%' || ch == '+' || ch == '&' || ch == ' ' ? escape : std::string(1, ch);
    }
    return {every, browser, raw};
}

// A field that is still URL-encoded (as the form's Send hands it over) is
// prepared, measured and labelled as the text it decodes to, however the
// form encoded it, and the decoding's seams (every 8 KiB of typed text) cut
// no line end, dot or UTF-8 sequence: the long rows put each of them there.
TEST(EncodedBody, PreparedAndMeasuredAsTheTypedText) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const TextCase& row : kBodyCases) {
        rows.emplace_back(row.name, row.in);
    }
    rows.emplace_back("UTF-8", "caf\xC3\xA9 \xE2\x82\xAC\r\n.x");
    rows.emplace_back("windows-1252", "caf\xE9\n");
    rows.emplace_back("a line over the limit", std::string(1200, 'x'));
    // An 8-bit byte in a run that the scan reads 16 bytes at a time, just before
    // the escape or line end that stops it.
    rows.emplace_back("8-bit before a stop", "0123456789abc\xE9 z\nand a line of ASCII only after it\n");
    const std::string pattern = "ab \r\n.\xC3\xA9\r.\n\xE2\x82\xAC \r";
    for (size_t shift = 0; shift < pattern.size(); ++shift) {
        std::string text(shift, 'q');
        while (text.size() < 3 * 8192) {
            text += pattern;
        }
        rows.emplace_back("seams, shifted by " + std::to_string(shift), text);
    }
    for (const auto& [name, typed] : rows) {
        CMailMessage stored;
        stored.SetBody(CString(std::string_view(typed)));
        const larkpost::BodyShape want = larkpost::MeasureBody(typed);
        for (const std::string& encoded : Encodings(typed)) {
            SCOPED_TRACE(name + ", encoded as " + encoded.substr(0, 24));
            PiecesWriter writer(4096);
            EXPECT_TRUE(
                larkpost::WritePreparedBody(encoded, writer, larkpost::BodyForm::UrlEncoded));
            EXPECT_TRUE(writer.Flush());
            EXPECT_TRUE(writer.out == stored.Body.Str());
            const larkpost::BodyShape shape =
                larkpost::MeasureBody(encoded, larkpost::BodyForm::UrlEncoded);
            EXPECT_EQ(shape.preparedLength, want.preparedLength);
            EXPECT_EQ(shape.longestLine, want.longestLine);
            EXPECT_EQ(shape.eightBit, want.eightBit);
            EXPECT_EQ(shape.utf8, want.utf8);
            CMailMessage referenced;
            referenced.SetBodyReference(encoded, larkpost::BodyForm::UrlEncoded);
            EXPECT_EQ(referenced.BodyCharset(), std::string(stored.BodyCharset()));
            EXPECT_EQ(referenced.BodyNeedsQuotedPrintable(), stored.BodyNeedsQuotedPrintable());
        }
    }
}

// Escapes that are no escapes decode as DecodeUrlText decodes them.
TEST(EncodedBody, BrokenEscapesAsDecodeUrlTextReadsThem) {
    for (const char* encoded : {"%", "a%4", "%G1.%%41", "%%0D%0A.", "%0D%0A%2E%2e", "+%+", "x%0"}) {
        SCOPED_TRACE(encoded);
        CMailMessage stored;
        stored.SetBody(larkpost::DecodeUrlText(encoded));
        PiecesWriter writer(3);
        EXPECT_TRUE(larkpost::WritePreparedBody(encoded, writer, larkpost::BodyForm::UrlEncoded));
        EXPECT_TRUE(writer.Flush());
        EXPECT_EQ(writer.out, stored.Body.Str());
        EXPECT_EQ(larkpost::MeasureBody(encoded, larkpost::BodyForm::UrlEncoded).longestLine,
                  larkpost::LongestLineLength(stored.Body.View()));
    }
}

}  // namespace
