/*
 * Classifies text for MIME labelling by scanning its bytes. Utf8SequenceAt does the decoding,
 * IsValidUtf8 steps through a text with it, and CharsetOf turns that verdict into a charset name.
 * Line length is measured separately, for the choice of transfer encoding.
 */
#include "message/mime_text.h"

#include <algorithm>

namespace larkpost {

bool HoldsEightBit(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
}

// `at` must be below text.size(), since the lead byte is read before any length check. On a return
// of 0, *codePoint is left untouched.
size_t Utf8SequenceAt(std::string_view text, size_t at, unsigned* codePoint) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        if (codePoint != nullptr) {
            *codePoint = lead;
        }
        return 1;
    }
    // The sequence's length and the range its second byte must fall in,
    // which rules out overlong forms, surrogates and code points past
    // U+10FFFF (RFC 3629's table).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    unsigned value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // After E0 a second byte below A0 would encode a value under U+0800, which has a shorter
        // form; after ED one above 9F would reach the surrogates at U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (codePoint != nullptr) {
        *codePoint = value;
    }
    return length;
}

bool IsValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceAt(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

const char* CharsetOf(std::string_view text) {
    return IsValidUtf8(text) ? kUtf8Charset : kWindows1252Charset;
}

size_t LongestLineLength(std::string_view text) {
    size_t longest = 0;
    while (!text.empty()) {
        // Without a further LF, find returns npos and the line runs to the end of the text; a CR
        // there is then counted.
        const size_t end = std::min(text.find('\n'), text.size());
        size_t length = end;
        if (end < text.size() && end > 0 && text[end - 1] == '\r') {
            --length;
        }
        longest = std::max(longest, length);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return longest;
}

bool NeedsQuotedPrintable(std::string_view storedBody) {
    return LongestLineLength(storedBody) > kMaxLineOctets;
}

}  // namespace larkpost
