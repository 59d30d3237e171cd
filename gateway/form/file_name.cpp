#include "gateway/form/file_name.h"

#include <cstring>

#include "message/mime_text.h"

namespace larkpost {
namespace {

constexpr char kReplacement = '_';

// Control characters (C0, DEL, C1), the marks that turn text's direction
// (which make "gpj.exe" show as "exe.jpg"), and what a file system refuses.
bool IsUnsafe(unsigned cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
           (cp < 0x80 && std::strchr("\"*:<>?|", static_cast<int>(cp)) != nullptr);
}

bool IsTrimmed(char ch) {
    return ch == ' ' || ch == '.';
}

// The longest prefix of `text` (valid UTF-8) of at most `bytes` bytes that
// ends on a character boundary.
std::string_view CutAt(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
        --bytes;
    }
    return text.substr(0, bytes);
}

std::string Trimmed(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

}  // namespace

std::string SafeFileName(std::string_view sent) {
    const size_t slash = sent.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        sent.remove_prefix(slash + 1);
    }
    std::string clean;
    for (size_t at = 0; at < sent.size();) {
        unsigned cp = 0;
        const size_t length = Utf8SequenceAt(sent, at, &cp);
        if (length == 0 || IsUnsafe(cp)) {
            clean += kReplacement;
            at += length == 0 ? 1 : length;
            continue;
        }
        clean.append(sent.substr(at, length));
        at += length;
    }
    std::string name = Trimmed(clean);
    if (name.size() > kMaxFileNameBytes) {
        const size_t dot = name.rfind('.');
        const size_t extension =
            dot != std::string::npos && name.size() - dot <= kMaxKeptExtensionBytes
                ? name.size() - dot
                : 0;
        const std::string_view stem = CutAt(name, kMaxFileNameBytes - extension);
        name = Trimmed(std::string(stem) + name.substr(name.size() - extension));
    }
    return name.empty() ? std::string(kUnnamedFile) : name;
}

}  // namespace larkpost
