// The one pass of body preparation: over a typed text, eight bytes at a time
// between line ends; over a URL-encoded one, decoded a window at a time on
// the way out, and measured without being decoded at all.
#include "message/body_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "message/mime_text.h"
#include "platform/byte_words.h"
#include "platform/parameter_text.h"

namespace larkpost {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Decoded bytes of a URL-encoded body written at a time.
constexpr size_t kDecodeWindow = 8192;

// The first CR or LF at or after `p`, or `end`, looking at eight bytes at a
// time; every byte before it is ORed into *seen.
const char* FindLineEnd(const char* p, const char* end, uint64_t* seen) {
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((BytesEqual(word, '\r') | BytesEqual(word, '\n')) != 0) {
            break;
        }
        *seen |= word;
        p += 8;
    }
    while (p != end && *p != '\r' && *p != '\n') {
        *seen |= static_cast<unsigned char>(*p);
        ++p;
    }
    return p;
}

// The first byte at or after `p` that is no plain character of an encoded
// text ("%", CR or LF), or `end`; the high bits of the bytes before it are
// ORed into *seen (with more of the bytes, where that is quicker).
const char* FindEncodedSpecial(const char* p, const char* end, uint64_t* seen) {
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special =
            _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('%')),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')),
                                      _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
        const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (marks != 0) {
            // Of the bytes before the mark only their high bits count.
            const auto plain = static_cast<unsigned>(std::countr_zero(marks));
            if ((static_cast<unsigned>(_mm_movemask_epi8(bytes)) & ((1u << plain) - 1)) != 0) {
                *seen |= kHighBits;
            }
            p += plain;
            break;
        }
        high = _mm_or_si128(high, bytes);
        p += 16;
    }
    if (_mm_movemask_epi8(high) != 0) {
        *seen |= kHighBits;
    }
    if (end - p >= 16) {
        return p;  // stopped at a special byte
    }
#endif
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((BytesEqual(word, '%') | BytesEqual(word, '\r') | BytesEqual(word, '\n')) != 0) {
            break;
        }
        *seen |= word;
        p += 8;
    }
    while (p != end && *p != '%' && *p != '\r' && *p != '\n') {
        *seen |= static_cast<unsigned char>(*p);
        ++p;
    }
    return p;
}

BodyShape MeasureTyped(std::string_view typed) {
    BodyShape shape;
    uint64_t seen = 0;
    const char* p = typed.data();
    const char* const end = p + typed.size();
    shape.preparedLength = typed.size();
    for (;;) {
        const size_t dot = p != end && *p == '.' ? 1 : 0;  // a dot begins the line: one more
        const char* lineEnd = FindLineEnd(p, end, &seen);
        shape.preparedLength += dot;
        shape.longestLine = std::max(shape.longestLine, static_cast<size_t>(lineEnd - p) + dot);
        if (lineEnd == end) {
            break;
        }
        const bool pair = *lineEnd == '\r' && lineEnd + 1 != end && lineEnd[1] == '\n';
        shape.preparedLength += pair ? 0 : 1;  // a lone CR or LF grows into CR LF
        p = lineEnd + (pair ? 2 : 1);
    }
    shape.eightBit = (seen & kHighBits) != 0;
    return shape;
}

// The typed text's characters, as an encoded text's decoding gives them one
// by one, counted into the shape of their prepared text.
class ShapeCounter {
  public:
    // One decoded character.
    void Take(char ch) {
        m_seen |= static_cast<unsigned char>(ch);
        ++m_shape.preparedLength;
        if (m_afterCr) {
            m_afterCr = false;
            if (ch == '\n') {
                --m_shape.preparedLength;  // CR LF: neither grows
                return;
            }
        }
        if (ch == '\r' || ch == '\n') {
            EndLine();
            m_afterCr = ch == '\r';
            ++m_shape.preparedLength;  // lone, unless an LF follows the CR
            return;
        }
        if (m_lineStart && ch == '.') {
            ++m_line;
            ++m_shape.preparedLength;
        }
        m_lineStart = false;
        ++m_line;
    }
    // `count` characters that are neither CR nor LF, after the line's first.
    void TakePlain(size_t count) {
        m_line += count;
        m_shape.preparedLength += count;
    }
    bool AtLineStart() const { return m_lineStart || m_afterCr; }

    BodyShape Finish(uint64_t seen) {
        EndLine();
        m_shape.eightBit = ((m_seen | seen) & kHighBits) != 0;
        return m_shape;
    }

  private:
    void EndLine() {
        m_shape.longestLine = std::max(m_shape.longestLine, m_line);
        m_line = 0;
        m_lineStart = true;
    }

    BodyShape m_shape;
    uint64_t m_seen = 0;
    size_t m_line = 0;
    bool m_lineStart = true;
    bool m_afterCr = false;
};

BodyShape MeasureEncoded(std::string_view encoded) {
    ShapeCounter counter;
    uint64_t seen = 0;
    const char* const begin = encoded.data();
    const char* const end = begin + encoded.size();
    const char* p = begin;
    while (p != end) {
        if (!counter.AtLineStart()) {
            // A run of characters that stand for themselves (a "+" for a blank).
            const char* special = FindEncodedSpecial(p, end, &seen);
            counter.TakePlain(static_cast<size_t>(special - p));
            p = special;
            if (p == end) {
                break;
            }
        }
        if (*p == '%') {
            const int high = end - p >= 3 ? HexDigitValue(p[1]) : -1;
            const int low = high >= 0 ? HexDigitValue(p[2]) : -1;
            if (low >= 0) {
                counter.Take(static_cast<char>(high * 16 + low));
                p += 3;
                continue;
            }
            size_t span = 0;  // a broken escape, read as the decoder reads it
            counter.Take(DecodeEscape(encoded, static_cast<size_t>(p - begin), &span));
            p += span;
        } else {
            counter.Take(*p == '+' ? ' ' : *p);
            ++p;
        }
    }
    return counter.Finish(seen);
}

// The prepared text of a typed text that comes in pieces: line ends and
// line-initial dots are judged across the pieces' seams.
class PreparedWriter {
  public:
    explicit PreparedWriter(ChunkWriter& out) : m_out(out) {}

    void Feed(std::string_view piece) {
        const char* p = piece.data();
        const char* const end = p + piece.size();
        if (p == end) {
            return;
        }
        if (m_afterCr && *p == '\n') {
            ++p;  // the LF of a CR LF cut between two pieces
        }
        m_afterCr = false;
        uint64_t seen = 0;
        while (p != end) {
            if (m_lineStart && *p == '.') {
                m_out.Put('.');  // the dot itself leaves with the line
            }
            m_lineStart = false;
            const char* lineEnd = FindLineEnd(p, end, &seen);
            m_out.Put(p, static_cast<size_t>(lineEnd - p));
            if (lineEnd == end) {
                break;
            }
            m_out.Put("\r\n", 2);
            m_lineStart = true;
            if (*lineEnd == '\r' && lineEnd + 1 == end) {
                m_afterCr = true;  // an LF may open the next piece
                break;
            }
            const bool pair = *lineEnd == '\r' && lineEnd[1] == '\n';
            p = lineEnd + (pair ? 2 : 1);
        }
    }

  private:
    ChunkWriter& m_out;
    bool m_lineStart = true;
    bool m_afterCr = false;
};

// Whether the typed text of `text` is well-formed UTF-8, a sequence cut
// between two decoded windows judged whole.
bool TypedTextIsUtf8(std::string_view text, BodyForm form) {
    if (form == BodyForm::Typed) {
        return IsValidUtf8(text);
    }
    std::string carried;  // the start of a sequence that a window cut
    bool valid = true;
    ForEachTypedPiece(text, form, [&](std::string_view piece) {
        if (!valid || piece.empty()) {
            return;
        }
        if (!carried.empty()) {
            // The cut sequence, completed by the continuation bytes that open
            // this window: only those few bytes are joined.
            size_t more = 0;
            while (more < piece.size() && more < 3 &&
                   (static_cast<unsigned char>(piece[more]) & 0xC0) == 0x80) {
                ++more;
            }
            valid = IsValidUtf8(carried + std::string(piece.substr(0, more)));
            carried.clear();
            piece.remove_prefix(more);
        }
        // Keep back a lead byte and its continuation bytes at the end: the
        // rest of its sequence may open the next window.
        size_t cut = piece.size();
        for (size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
            const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
            if ((byte & 0xC0) != 0x80) {
                if (byte >= 0xC0) {
                    cut = piece.size() - back;
                }
                break;
            }
        }
        valid = valid && IsValidUtf8(piece.substr(0, cut));
        carried = piece.substr(cut);
    });
    return valid && IsValidUtf8(carried);
}

}  // namespace

BodyShape MeasureBody(std::string_view text, BodyForm form) {
    BodyShape shape = form == BodyForm::UrlEncoded ? MeasureEncoded(text) : MeasureTyped(text);
    if (shape.eightBit) {  // plain ASCII is UTF-8 without a look
        shape.utf8 = TypedTextIsUtf8(text, form);
    }
    return shape;
}

bool WritePreparedBody(std::string_view text, ChunkWriter& out, BodyForm form) {
    PreparedWriter writer(out);
    ForEachTypedPiece(text, form, [&](std::string_view piece) { writer.Feed(piece); });
    return !out.Failed();
}

void ForEachTypedPiece(std::string_view text, BodyForm form,
                       const std::function<void(std::string_view)>& take) {
    if (form == BodyForm::Typed) {
        take(text);
        return;
    }
    char window[kDecodeWindow];
    while (!text.empty()) {
        size_t written = 0;
        const size_t used = DecodeUrlSome(text, window, sizeof window, &written);
        take(std::string_view(window, written));
        text.remove_prefix(used);
    }
}

}  // namespace larkpost
