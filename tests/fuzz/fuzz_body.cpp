// Fuzzes body preparation (SetBody, StuffDots) and the text part's encoding,
// and checks the data stream the transfer would send after DATA.
//
// Properties: the stored body has only CR LF line ends and every line that
// begins with a dot begins with two; removing the added dots gives the typed
// text with its line ends made CR LF; storing it again gives the same body;
// neither the plain stream (header, body, end mark) nor the multipart one
// holds CR LF "." CR LF before its end; the quoted-printable text part has
// lines of at most 76 characters, none beginning with a dot, and decodes to
// the typed text. The one pass from the typed text (for a body the message
// only points to) gives the same stored bytes and the same text part, through
// a buffer of any size, and measures the stored body as it is; so does the
// pass from the input taken as a URL-encoded field, against what
// DecodeUrlText makes of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "message/body_text.h"
#include "message/chunk_writer.h"
#include "message/mail_message.h"
#include "message/mime_text.h"
#include "platform/parameter_text.h"
#include "smtp/quoted_printable.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kEndOfData = "\r\n.\r\n";

// The typed text with every line end (CR LF, lone CR, lone LF) made CR LF.
std::string WithCrLf(std::string_view text) {
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lf += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            lf += text[i];
        }
    }
    std::string out;
    for (char ch : lf) {
        if (ch == '\n') {
            out += '\r';
        }
        out += ch;
    }
    return out;
}

void CheckStreamEndsOnce(const std::string& stream) {
    FUZZ_CHECK(stream.find(kEndOfData) == stream.size() - kEndOfData.size(),
               "end-of-data mark inside the data stream");
}

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Decodes quoted-printable as a receiver does; checks the line rules on the way.
std::string DecodeQuotedPrintable(std::string_view encoded) {
    std::string out;
    size_t lineStart = 0;
    for (size_t i = 0; i <= encoded.size(); ++i) {
        if (i < encoded.size() && encoded[i] != '\r' && encoded[i] != '\n') {
            continue;
        }
        const std::string_view line = encoded.substr(lineStart, i - lineStart);
        FUZZ_CHECK(line.size() <= larkpost::kQuotedPrintableLineLength,
                   "encoded line over 76 characters");
        FUZZ_CHECK(line.empty() || line.front() != '.', "encoded line begins with a dot");
        bool soft = false;
        for (size_t j = 0; j < line.size(); ++j) {
            const auto byte = static_cast<unsigned char>(line[j]);
            FUZZ_CHECK((byte >= ' ' && byte <= '~') || byte == '\t', "raw byte in the text part");
            if (line[j] != '=') {
                out += line[j];
                continue;
            }
            if (j + 1 == line.size()) {
                soft = true;
                break;
            }
            FUZZ_CHECK(j + 2 < line.size(), "cut escape");
            const int high = HexValue(line[j + 1]);
            const int low = HexValue(line[j + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0, "malformed escape");
            out += static_cast<char>(high * 16 + low);
            j += 2;
        }
        if (i == encoded.size()) {
            break;
        }
        FUZZ_CHECK(encoded[i] == '\r' && i + 1 < encoded.size() && encoded[i + 1] == '\n',
                   "text part line end is not CR LF");
        if (!soft) {
            out += "\r\n";
        }
        ++i;
        lineStart = i + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view typed(reinterpret_cast<const char*>(data), size);

    CMailMessage message;
    message.SetBody(CString(typed));
    const std::string body(message.Body.View());

    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\n') {
            FUZZ_CHECK(i > 0 && body[i - 1] == '\r', "lone LF in the stored body");
        }
        if (body[i] == '\r') {
            FUZZ_CHECK(i + 1 < body.size() && body[i + 1] == '\n', "lone CR in the stored body");
        }
        if (body[i] == '.' && (i == 0 || body[i - 1] == '\n')) {
            FUZZ_CHECK(i + 1 < body.size() && body[i + 1] == '.', "line-initial dot not doubled");
        }
    }
    const std::string crlf = WithCrLf(typed);
    FUZZ_CHECK(larkpost::UnstuffDots(body) == crlf, "stuffing changed more than dots");
    size_t lineInitialDots = 0;
    for (size_t i = 0; i < crlf.size(); ++i) {
        lineInitialDots += crlf[i] == '.' && (i == 0 || crlf[i - 1] == '\n') ? 1 : 0;
    }
    FUZZ_CHECK(body.size() == crlf.size() + lineInitialDots, "one dot per line-initial dot");

    message.SetBody(CString(typed));
    FUZZ_CHECK(message.Body.View() == body, "storing twice stuffed twice");

    CheckStreamEndsOnce(std::string(message.BuildHeader().View()) + body + std::string(kEndOfData));

    const std::string part = larkpost::EncodeTextPart(body);
    FUZZ_CHECK(DecodeQuotedPrintable(part) == crlf, "text part does not decode to the typed text");
    CheckStreamEndsOnce(
        "\r\n--#BOUNDARY#\r\nContent-Type: text/plain; charset=us-ascii\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
        part + "\r\n--#BOUNDARY#--" + std::string(kEndOfData));

    const larkpost::BodyShape shape = larkpost::MeasureBody(typed);
    FUZZ_CHECK(shape.preparedLength == body.size(), "measured length differs from the stored");
    FUZZ_CHECK(shape.longestLine == larkpost::LongestLineLength(body),
               "measured longest line differs from the stored");
    FUZZ_CHECK(shape.eightBit == larkpost::HoldsEightBit(body), "eight-bit seen differently");
    char buffer[17];
    const size_t room = 1 + size % sizeof buffer;
    std::string prepared;
    larkpost::StringChunkWriter toPrepared(&prepared, buffer, room);
    FUZZ_CHECK(larkpost::WritePreparedBody(typed, toPrepared) && toPrepared.Flush(),
               "the one pass failed");
    FUZZ_CHECK(prepared == body, "the one pass differs from the stored body");
    std::string encoded;
    larkpost::StringChunkWriter toEncoded(&encoded, buffer, room);
    FUZZ_CHECK(larkpost::WriteTextPart(typed, toEncoded) && toEncoded.Flush(),
               "the one-pass text part failed");
    FUZZ_CHECK(encoded == part, "the one-pass text part differs from the stored body's");

    // The input as a form's URL-encoded field.
    const CString decoded = larkpost::DecodeUrlText(typed);
    CMailMessage fromField;
    fromField.SetBody(decoded);
    const larkpost::BodyShape fieldShape =
        larkpost::MeasureBody(typed, larkpost::BodyForm::UrlEncoded);
    const larkpost::BodyShape decodedShape = larkpost::MeasureBody(decoded.View());
    FUZZ_CHECK(fieldShape.preparedLength == decodedShape.preparedLength &&
                   fieldShape.longestLine == decodedShape.longestLine &&
                   fieldShape.eightBit == decodedShape.eightBit &&
                   fieldShape.utf8 == decodedShape.utf8,
               "an encoded field measured differently from its decoding");
    std::string fieldBody;
    larkpost::StringChunkWriter toFieldBody(&fieldBody, buffer, room);
    FUZZ_CHECK(larkpost::WritePreparedBody(typed, toFieldBody, larkpost::BodyForm::UrlEncoded) &&
                   toFieldBody.Flush() && fieldBody == fromField.Body.Str(),
               "an encoded field prepared differently from its decoding");
    std::string fieldPart;
    larkpost::StringChunkWriter toFieldPart(&fieldPart, buffer, room);
    FUZZ_CHECK(larkpost::WriteTextPart(typed, toFieldPart, larkpost::BodyForm::UrlEncoded) &&
                   toFieldPart.Flush() &&
                   fieldPart == larkpost::EncodeTextPart(fromField.Body.View()),
               "an encoded field's text part differs from its decoding's");
    return 0;
}
