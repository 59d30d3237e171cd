#include "smtp/quoted_printable.h"

namespace larkpost {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
// Characters before a soft break's "=", so that the line stays within the limit.
constexpr size_t kSoftLineContent = kQuotedPrintableLineLength - 1;

bool IsLineBreakAt(std::string_view text, size_t at) {
    return at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n';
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
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool endsLine = i + 1 == text.size() || IsLineBreakAt(text, i + 1);
        const bool printable = byte >= '!' && byte <= '~' && byte != '=';
        const bool blank = (byte == ' ' || byte == '\t') && !endsLine;
        auto literalAt = [&](size_t column) {
            return (printable || blank) && !(byte == '.' && column == 0);
        };
        size_t width = literalAt(lineLength) ? 1 : 3;
        if (lineLength + width > kSoftLineContent) {
            out += "=\r\n";
            lineLength = 0;
            width = literalAt(0) ? 1 : 3;
        }
        if (width == 1) {
            out += static_cast<char>(byte);
        } else {
            out += '=';
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 0x0F];
        }
        lineLength += width;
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
        const bool printable = byte >= '!' && byte <= '~' && byte != '=';
        const bool blank = (byte == ' ' || byte == '\t') && !endsLine;
        auto literalAt = [&](size_t column) {
            return (printable || blank) && !(byte == '.' && column == 0);
        };
        size_t width = literalAt(m_lineLength) ? 1 : 3;
        if (m_lineLength + width > kSoftLineContent) {
            m_out.Put("=\r\n", 3);
            m_lineLength = 0;
            width = literalAt(0) ? 1 : 3;
        }
        if (width == 1) {
            m_out.Put(static_cast<char>(byte));
        } else {
            const char escape[3] = {'=', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
            m_out.Put(escape, 3);
        }
        m_lineLength += width;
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
