#include "message/header_folding.h"

#include "message/mime_text.h"

namespace larkpost {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Bytes an encoded-word carries as they are: safe in a phrase and in
// unstructured text alike (RFC 2047 5).
bool IsLiteralInWord(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '!' || byte == '*' || byte == '+' ||
           byte == '-' || byte == '/';
}

void AppendEncodedByte(unsigned char byte, std::string* out) {
    if (byte == ' ') {
        *out += '_';
    } else if (IsLiteralInWord(byte)) {
        *out += static_cast<char>(byte);
    } else {
        *out += '=';
        *out += kHexDigits[byte >> 4];
        *out += kHexDigits[byte & 0x0F];
    }
}

// The bytes of the character that starts at `at`: a UTF-8 sequence when
// `utf8`, else one byte.
size_t CharacterLength(std::string_view text, size_t at, bool utf8) {
    size_t length = 1;
    if (utf8) {
        while (at + length < text.size() &&
               (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) {
            ++length;
        }
    }
    return length;
}

}  // namespace

std::string EncodeWords(std::string_view text, std::string_view charset, size_t firstRoom,
                        std::string_view separator) {
    const std::string opening = "=?" + std::string(charset) + "?Q?";
    constexpr std::string_view kClosing = "?=";
    const bool utf8 = charset == kUtf8Charset;
    std::string out;
    std::string word;
    size_t room = firstRoom;
    for (size_t at = 0; at < text.size();) {
        const size_t length = CharacterLength(text, at, utf8);
        std::string encoded;
        for (size_t k = 0; k < length; ++k) {
            AppendEncodedByte(static_cast<unsigned char>(text[at + k]), &encoded);
        }
        if (!word.empty() &&
            opening.size() + word.size() + encoded.size() + kClosing.size() > room) {
            out += opening + word + std::string(kClosing);
            out += separator;
            word.clear();
            room = kMaxEncodedWordLength;
        }
        word += encoded;
        at += length;
    }
    if (!word.empty()) {
        out += opening + word + std::string(kClosing);
    }
    return out;
}

bool FoldHeaderLine(std::string_view line, const std::vector<FoldPoint>& points,
                    std::string* folded) {
    folded->clear();
    size_t start = 0;       // where the current output line begins in `line`
    size_t startExtra = 0;  // a blank added in front of it
    size_t candidate = 0;   // index + 1 of the last point the current line can reach
    bool fits = true;
    for (size_t i = 0; i <= points.size();) {
        const size_t end = i < points.size() ? points[i].at : line.size();
        if (end - start + startExtra <= kMaxLineOctets) {
            if (i == points.size()) {
                break;
            }
            candidate = i + 1;
            ++i;
            continue;
        }
        // Too long: fold at the last point that fits, or, when none does,
        // at this one (the line stays too long, but no longer than it must).
        size_t at = candidate != 0 ? candidate - 1 : i;
        if (at == points.size()) {
            fits = false;  // nothing left to fold at
            break;
        }
        if (candidate == 0) {
            fits = false;
        }
        folded->append(line.substr(start, points[at].at - start));
        folded->append(points[at].addBlank ? "\r\n " : "\r\n");
        start = points[at].at;
        startExtra = points[at].addBlank ? 1 : 0;
        candidate = 0;
        i = at + 1;
    }
    folded->append(line.substr(start));
    return fits;
}

void AddBlankFoldPoints(std::string_view text, size_t offset, std::vector<FoldPoint>* points) {
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ' && text[i + 1] != ' ') {
            points->push_back({offset + i, false});
        }
    }
}

}  // namespace larkpost
