// Base64 both ways.
#include "gateway/submissions/base64.h"

#include <cstdint>

namespace larkpost {
namespace {

// Converts bytes to base64 text and back, with no state between calls. Encoding packs three bytes
// into a 24-bit group and looks up four sextets in this table; decoding gathers four sextets
// through SextetOf and unpacks them again. The table's order and the ranges in SextetOf must
// agree, or a round trip would change the bytes.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int SextetOf(char ch) {
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    // Also the answer for '=' and line breaks, so DecodeBase64 handles those before it asks.
    return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through unsigned char first; a negative char would be sign-extended over
        // the rest of the group.
        const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                                   << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    // One or two bytes are left. "M" (0x4D) gives the group 0x4D0000, sextets 19 and 16, and so
    // "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 2 == bytes.size();
        const uint32_t group =
            static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
            (two ? static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 : 0);
        out += kAlphabet[group >> 18];
        out += kAlphabet[(group >> 12) & 63];
        out += two ? kAlphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool DecodeBase64(std::string_view text, std::string* bytes) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    int sextets = 0;
    int padding = 0;
    for (const char ch : text) {
        if (ch == '\r' || ch == '\n') {
            continue;
        }
        if (ch == '=') {
            ++padding;
            // Padding may only follow two or three sextets of an unfinished group and may not take
            // it past four.
            if (sextets + padding > 4 || sextets < 2) {
                return false;
            }
            continue;
        }
        const int sextet = SextetOf(ch);
        // A sextet after padding is refused too, so nothing can follow the end of the data.
        if (sextet < 0 || padding > 0) {
            return false;
        }
        group = group << 6 | static_cast<uint32_t>(sextet);
        if (++sextets == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>((group >> 8) & 0xFF);
            out += static_cast<char>(group & 0xFF);
            group = 0;
            sextets = 0;
        }
    }
    if (padding > 0) {
        // "TQ=" stops here: two sextets and one pad make three.
        if (sextets + padding != 4) {
            return false;
        }
        // Moves the sextets to where a full group has them: "TQ==" holds 1232, which shifted by 12
        // is 0x4D0000, and its top byte is "M" again.
        group <<= 6 * padding;
        out += static_cast<char>(group >> 16);
        if (sextets == 3) {
            out += static_cast<char>((group >> 8) & 0xFF);
        }
    } else if (sextets != 0) {
        // Without padding the text must end on a full group; empty text passes and gives no bytes.
        return false;
    }
    *bytes = std::move(out);
    return true;
}

}  // namespace larkpost
