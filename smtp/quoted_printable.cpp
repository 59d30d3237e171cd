#include "smtp/quoted_printable.h"

namespace larkpost {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Characters before a soft break's "=", so that the line stays within the limit.
constexpr size_t kSoftLineContent = kQuotedPrintableLineLength - 1;

bool IsLineBreakAt(std::string_view text, size_t at) {
    return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
}

// Writes one byte of a quoted-printable line through `put(data, length)`: as
// itself, or as "=XX" when it is no printable character, is "=", is a blank
// that ends its line or a dot that would begin one; after a soft break when
// the line would pass the limit. `lineLength` is the line's length so far.
template <typename Put>
void EmitQuotedByte(unsigned char byte, bool endsLine, size_t& lineLength, Put&& put) {
    const bool printable = byte >= '!' && byte <= '~' && byte != '=';
    const bool blank = (byte == ' ' || byte == '\t') && !endsLine;
    auto literalAt = [&](size_t column) {
        return (printable || blank) && !(byte == '.' && column == 0);
    };
    size_t width = literalAt(lineLength) ? 1 : 3;
    if (lineLength + width > kSoftLineContent) {
        put("=\r\n", 3);
        lineLength = 0;
        width = literalAt(0) ? 1 : 3;
    }
    if (width == 1) {
        const char literal = static_cast<char>(byte);
        put(&literal, 1);
    } else {
        const char escape[3] = {'=', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
        put(escape, 3);
    }
    lineLength += width;
}

}  // namespace

std::string UnstuffDots(std::string_view stuffed) {
    std::string out;
    out.reserve(stuffed.size());
    for (size_t i = 0; i < stuffed.size(); ++i) {
        const bool lineStart = i == 0 || stuffed[i - 1] == '\n';
        if (lineStart && stuffed[i] == '.') {
            continue;
        }
        out += stuffed[i];
    }
    return out;
}

std::string EncodeQuotedPrintable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 16);
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsLineBreakAt(text, i)) {
            out += "\r\n";
            lineLength = 0;
            ++i;
            continue;
        }
        const bool endsLine = i + 1 == text.size() || IsLineBreakAt(text, i + 1);
        EmitQuotedByte(static_cast<unsigned char>(text[i]), endsLine, lineLength,
                       [&out](const char* data, size_t length) { out.append(data, length); });
    }
    return out;
}

std::string EncodeTextPart(std::string_view storedBody) {
    return EncodeQuotedPrintable(UnstuffDots(storedBody));
}

namespace {

// EncodeQuotedPrintable's walk over a typed text that comes in pieces, where
// every CR, LF or CR LF stands for the CR LF it becomes: each character is
// written once the next is known (whether a blank ends its line), the last
// one by Finish.
class TextPartWriter {
  public:
    explicit TextPartWriter(ChunkWriter& out) : m_out(out) {}

    void Feed(std::string_view piece) {
        for (const char ch : piece) {
            Take(ch);
        }
    }

    void Finish() {
        if (m_pending >= 0) {
            Emit(static_cast<unsigned char>(m_pending), true);
            m_pending = -1;
        }
    }

  private:
    void Take(char ch) {
        if (m_afterCr) {
            m_afterCr = false;
            if (ch == '\n') {
                return;  // the CR's line break is written already
            }
        }
        const bool lineEnd = ch == '\r' || ch == '\n';
        if (m_pending >= 0) {
            Emit(static_cast<unsigned char>(m_pending), lineEnd);
            m_pending = -1;
        }
        if (lineEnd) {
            m_out.Put("\r\n", 2);
            m_lineLength = 0;
            m_afterCr = ch == '\r';
            return;
        }
        m_pending = static_cast<unsigned char>(ch);
    }

    void Emit(unsigned char byte, bool endsLine) {
        EmitQuotedByte(byte, endsLine, m_lineLength,
                       [this](const char* data, size_t length) { m_out.Put(data, length); });
    }

    ChunkWriter& m_out;
    size_t m_lineLength = 0;
    bool m_afterCr = false;
    int m_pending = -1;  // the character held back, or -1
};

}  // namespace

bool WriteTextPart(std::string_view text, ChunkWriter& out, BodyForm form) {
    TextPartWriter writer(out);
    ForEachTypedPiece(text, form, [&](std::string_view piece) { writer.Feed(piece); });
    writer.Finish();
    return !out.Failed();
}

}  // namespace larkpost
