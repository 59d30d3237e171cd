#include "platform/parameter_text.h"

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/byte_words.h"

namespace larkpost {
namespace {

constexpr std::string_view kCommandKey = "MfcISAPICommand=";

// The position of the first "%" at or after `from`, or the text's size.
size_t NextEscape(std::string_view text, size_t from) {
    while (text.size() - from >= 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + from, sizeof word);
        const uint64_t escapes = BytesEqual(word, '%');
        if (escapes != 0) {
            return from + FirstMarkedByte(escapes);
        }
        from += 8;
    }
    while (from < text.size() && text[from] != '%') {
        ++from;
    }
    return from;
}

// Copies the bytes of `in` before its first "%" to `out`, each "+" a blank,
// looking at a block of bytes at once; returns how many: all kBlock when the
// block holds no "%" (`out` then gets the whole block), else fewer (and
// `out` gets exactly those). `in` has kBlock bytes.
#if defined(__SSE2__)
constexpr size_t kBlock = 16;
size_t CopyPlainBlock(const char* in, char* out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const unsigned escapes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('%'))));
    const __m128i pluses = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('+'));
    const __m128i text = _mm_xor_si128(bytes, _mm_and_si128(pluses, _mm_set1_epi8('+' ^ ' ')));
    if (escapes == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
        return kBlock;
    }
    const size_t plain = static_cast<size_t>(std::countr_zero(escapes));
    alignas(16) char block[kBlock];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), text);
    std::memcpy(out, block, plain);
    return plain;
}
#else
constexpr size_t kBlock = 8;
size_t CopyPlainBlock(const char* in, char* out) {
    uint64_t word;
    std::memcpy(&word, in, sizeof word);
    const uint64_t escapes = BytesEqual(word, '%');
    const size_t plain = escapes == 0 ? kBlock : FirstMarkedByte(escapes);
    word ^= (BytesEqual(word, '+') >> 7) * ('+' ^ ' ');
    std::memcpy(out, &word, plain);  // the word's first bytes in memory
    return plain;
}
#endif

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether "%00" appears in `text`, escape or not.
bool HoldsZeroEscape(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    const __m128i percent = _mm_set1_epi8('%');
    const __m128i zero = _mm_set1_epi8('0');
    while (end - p >= 18) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
        const __m128i found =
            _mm_and_si128(_mm_cmpeq_epi8(first, percent),
                          _mm_and_si128(_mm_cmpeq_epi8(second, zero), _mm_cmpeq_epi8(third, zero)));
        if (_mm_movemask_epi8(found) != 0) {
            return true;
        }
        p += 16;
    }
#endif
    static constexpr char kZeroEscape[] = "%00";
    return memmem(p, static_cast<size_t>(end - p), kZeroEscape, sizeof kZeroEscape - 1) != nullptr;
}

// A handler gets zero-terminated texts: one with a zero byte inside would
// reach it cut short.
bool HoldsZeroByte(const CString& text) {
    return text.View().find('\0') != std::string_view::npos;
}

// The text after position `end` (one delimiter or "?"), or "" at the end.
std::string_view After(std::string_view text, size_t end) {
    return end < text.size() ? text.substr(end + 1) : std::string_view();
}

// The length DecodeUrlText gives `text`: each "%" with what it takes after it
// becomes one byte; nothing else changes the length.
size_t DecodedLength(std::string_view text) {
    size_t length = text.size();
    for (size_t i = NextEscape(text, 0); i < text.size();) {
        size_t span = 0;
        DecodeEscape(text, i, &span);
        length -= span - 1;
        i = NextEscape(text, i + span);
    }
    return length;
}

}  // namespace

CommandChoice ChooseCommand(std::string_view text, bool isPost, std::string_view queryText,
                            char delimiter) {
    if (StartsWithNoCase(text, kCommandKey)) {
        const std::string_view rest = text.substr(kCommandKey.size());
        const size_t end = std::min(rest.find(delimiter), rest.size());
        return {CString(rest.substr(0, end)), After(rest, end)};
    }
    if (!isPost) {
        size_t end = std::min(text.find(delimiter), text.size());
        end = std::min(end, text.substr(0, end).find('?'));
        const std::string_view piece = text.substr(0, end);
        if (piece.find('=') == std::string_view::npos) {
            return {CString(piece), After(text, end)};
        }
        return {CString(), text};
    }
    return {CString(queryText), text};
}

char DecodeEscape(std::string_view text, size_t at, size_t* span) {
    const int high = at + 1 < text.size() ? HexDigitValue(text[at + 1]) : -1;
    const int low = high >= 0 && at + 2 < text.size() ? HexDigitValue(text[at + 2]) : -1;
    // "%" and what was read after it: one non-hex character, or a hex digit
    // and the character after it; fewer at the end.
    *span = std::min<size_t>(high < 0 ? 2 : 3, text.size() - at);
    return low >= 0 ? static_cast<char>(high * 16 + low) : '?';
}

size_t DecodeUrlSome(std::string_view text, char* out, size_t room, size_t* written) {
    size_t i = 0;
    size_t length = 0;
    while (i < text.size() && length < room) {
        // A block at a time up to the next "%": of those bytes only "+" changes.
        while (text.size() - i >= kBlock && room - length >= kBlock) {
            const size_t plain = CopyPlainBlock(text.data() + i, out + length);
            length += plain;
            i += plain;
            if (plain < kBlock) {
                break;
            }
        }
        if (i == text.size() || length == room) {
            break;
        }
        const char ch = text[i];
        if (ch != '%') {
            out[length++] = ch == '+' ? ' ' : ch;
            ++i;
            continue;
        }
        size_t span = 0;
        out[length++] = DecodeEscape(text, i, &span);
        i += span;
    }
    *written = length;
    return i;
}

bool DecodesToZeroByte(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return true;
    }
    // Only "%00" decodes to a zero byte; where it appears, whether it is an
    // escape depends on the escapes before it.
    if (!HoldsZeroEscape(text)) {
        return false;
    }
    for (size_t i = NextEscape(text, 0); i < text.size();) {
        size_t span = 0;
        if (DecodeEscape(text, i, &span) == '\0') {
            return true;
        }
        i = NextEscape(text, i + span);
    }
    return false;
}

CString DecodeUrlText(std::string_view text) {
    CString out;
    const size_t room = DecodedLength(text);
    size_t length = 0;
    DecodeUrlSome(text, out.GetBuffer(static_cast<int>(room)), room, &length);
    out.ReleaseBuffer(static_cast<int>(length));
    return out;
}

namespace {

// Fills value `index` from its text as the request gave it: decoded, or as it
// stands for an ITS_PSTR_ENCODED parameter. False when it holds, or decodes
// to, a zero byte.
bool BindValue(const ParseMapEntry& entry, size_t index, std::string_view text,
               std::vector<CString>& values) {
    if (entry.paramTypes != nullptr && entry.paramTypes[index] == ITS_PSTR_ENCODED) {
        values[index] = CString(text);
        return !DecodesToZeroByte(text);
    }
    values[index] = DecodeUrlText(text);
    return !HoldsZeroByte(values[index]);
}

}  // namespace

int BindParameters(const ParseMapEntry& entry, std::string_view text, char delimiter,
                   std::vector<CString>& values) {
    const size_t count = static_cast<size_t>(entry.paramCount);
    values.assign(count, CString());
    std::vector<bool> given(count, false);
    size_t nextBare = 0;
    bool sawNamed = false;

    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(delimiter, at), text.size());
        const std::string_view piece = text.substr(at, end - at);
        at = end + 1;
        if (piece.empty()) {
            continue;
        }
        if (count == 0) {
            return callBadParamCount;
        }
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos) {
            if (sawNamed) {
                return callBadParam;
            }
            if (nextBare >= count) {
                return callBadParamCount;
            }
            if (!BindValue(entry, nextBare, piece, values)) {
                return callBadParam;
            }
            given[nextBare] = true;
            ++nextBare;
            continue;
        }
        sawNamed = true;
        const CString name = DecodeUrlText(piece.substr(0, equals));
        if (HoldsZeroByte(name)) {
            return callBadParam;
        }
        const int index = FindParameter(entry, name.View());
        if (index < 0 || given[static_cast<size_t>(index)]) {
            return callBadParam;
        }
        if (!BindValue(entry, static_cast<size_t>(index), piece.substr(equals + 1), values)) {
            return callBadParam;
        }
        given[static_cast<size_t>(index)] = true;
    }
    for (bool isGiven : given) {
        if (!isGiven) {
            return callParamRequired;
        }
    }
    return callOK;
}

}  // namespace larkpost
