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

bool WriteTextPart(std::string_view typed, ChunkWriter& out) {
    // EncodeQuotedPrintable's walk, where every CR, LF or CR LF of the typed
    // text stands for the CR LF it becomes.
    auto isLineEnd = [&](size_t at) { return typed[at] == '\r' || typed[at] == '\n'; };
    size_t lineLength = 0;
    for (size_t i = 0; i < typed.size(); ++i) {
        if (isLineEnd(i)) {
            out.Put("\r\n", 2);
            lineLength = 0;
            if (typed[i] == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') {
                ++i;
            }
            continue;
        }
        const auto byte = static_cast<unsigned char>(typed[i]);
        const bool endsLine = i + 1 == typed.size() || isLineEnd(i + 1);
        const bool printable = byte >= '!' && byte <= '~' && byte != '=';
        const bool blank = (byte == ' ' || byte == '\t') && !endsLine;
        auto literalAt = [&](size_t column) {
            return (printable || blank) && !(byte == '.' && column == 0);
        };
        size_t width = literalAt(lineLength) ? 1 : 3;
        if (lineLength + width > kSoftLineContent) {
            out.Put("=\r\n", 3);
            lineLength = 0;
            width = literalAt(0) ? 1 : 3;
        }
        if (width == 1) {
            out.Put(static_cast<char>(byte));
        } else {
            const char escape[3] = {'=', kHexDigits[byte >> 4], kHexDigits[byte & 0x0F]};
            out.Put(escape, 3);
        }
        lineLength += width;
    }
    return !out.Failed();
}

}  // namespace larkpost
