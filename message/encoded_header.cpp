// Encoded-words where a header's text needs them, and the folding of the line
// that holds them at 78 characters.
#include "message/encoded_header.h"

#include <algorithm>
#include <vector>

#include "message/header_folding.h"
#include "message/mime_text.h"

namespace larkpost {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kBase64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kClosing = "?=";

// Bytes a Q word carries as they are: safe in a phrase and in unstructured
// text alike (RFC 2047 5).
bool IsLiteralInWord(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '!' || byte == '*' || byte == '+' ||
           byte == '-' || byte == '/';
}

// RFC 5322 3.2.3's atext: what an atom of a phrase is made of.
bool IsAtomText(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(byte)) !=
               std::string_view::npos;
}

size_t QuotedWidth(unsigned char byte) {
    return byte == ' ' || IsLiteralInWord(byte) ? 1 : 3;
}

void AppendQuoted(unsigned char byte, std::string* out) {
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

void AppendBase64(std::string_view bytes, std::string* out) {
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - i);
        unsigned group = 0;
        for (size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            *out += k <= count ? kBase64Digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
}

size_t Base64Width(size_t bytes) {
    return (bytes + 2) / 3 * 4;
}

// The bytes of the character at `at`: a whole UTF-8 sequence in utf-8 text
// (one byte where the text is not well formed there), else one byte.
size_t CharacterAt(std::string_view text, size_t at, bool utf8) {
    const size_t length = utf8 ? Utf8SequenceAt(text, at) : 1;
    return length == 0 ? 1 : length;
}

// Whether a word of free text must be encoded to reach a reader intact.
bool NeedsEncoding(std::string_view word, HeaderTextKind kind) {
    if (kind == HeaderTextKind::Verbatim) {
        return false;
    }
    // A continuation line starts with a blank and ends within 998 octets.
    if (word.size() > kMaxLineOctets - 1 || word.find("=?") != std::string_view::npos) {
        return true;
    }
    return std::any_of(word.begin(), word.end(), [kind](char ch) {
        const auto byte = static_cast<unsigned char>(ch);
        return kind == HeaderTextKind::Phrase ? !IsAtomText(byte) : byte < 0x21 || byte > 0x7E;
    });
}

}  // namespace

std::string EncodeOneWord(std::string_view text, size_t* at, std::string_view charset,
                          WordEncoding encoding, size_t room) {
    const bool utf8 = charset == kUtf8Charset;
    std::string word = "=?";
    word += charset;
    word += encoding == WordEncoding::Q ? "?Q?" : "?B?";
    const size_t fixed = word.size() + kClosing.size();
    const size_t start = *at;
    size_t end = start;
    size_t width = 0;  // of the Q text so far
    while (end < text.size()) {
        const size_t length = CharacterAt(text, end, utf8);
        size_t next = 0;
        if (encoding == WordEncoding::Q) {
            for (size_t k = 0; k < length; ++k) {
                next += QuotedWidth(static_cast<unsigned char>(text[end + k]));
            }
            next += width;
        } else {
            next = Base64Width(end + length - start);
        }
        if (end > start && fixed + next > room) {
            break;
        }
        width = next;
        end += length;
    }
    const std::string_view taken = text.substr(start, end - start);
    if (encoding == WordEncoding::Q) {
        for (const char ch : taken) {
            AppendQuoted(static_cast<unsigned char>(ch), &word);
        }
    } else {
        AppendBase64(taken, &word);
    }
    word += kClosing;
    *at = end;
    return word;
}

WordEncoding ChooseWordEncoding(std::string_view text, std::string_view charset) {
    const bool utf8 = charset == kUtf8Charset;
    size_t ascii = 0;
    size_t other = 0;
    size_t quoted = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = CharacterAt(text, at, utf8);
        if (static_cast<unsigned char>(text[at]) >= 0x80) {
            ++other;
        } else if (text[at] != ' ') {
            ++ascii;
        }
        for (size_t k = 0; k < length; ++k) {
            quoted += QuotedWidth(static_cast<unsigned char>(text[at + k]));
        }
        at += length;
    }
    return other > ascii && Base64Width(text.size()) < quoted ? WordEncoding::B : WordEncoding::Q;
}

EncodedHeaderLine::EncodedHeaderLine(std::string_view opening)
    : m_text(opening), m_column(opening.size()), m_lineStart(opening.size()) {}

void EncodedHeaderLine::Join(PieceJoin join, size_t width) {
    if (join == PieceJoin::Glued) {
        return;
    }
    const size_t blank = join == PieceJoin::Blank ? 1 : 0;
    if (m_column > m_lineStart && m_column + blank + width > kFoldedLineLength) {
        m_text += "\r\n ";
        m_column = 1;
        m_lineStart = 1;
        return;
    }
    if (blank != 0) {
        m_text += ' ';
        ++m_column;
    }
}

void EncodedHeaderLine::Fold() {
    if (m_column > m_lineStart) {
        m_text += "\r\n ";
        m_column = 1;
        m_lineStart = 1;
    }
}

void EncodedHeaderLine::AddPiece(std::string_view piece, PieceJoin join) {
    if (piece.empty()) {
        return;  // nothing to part from what is before: no blank, no fold
    }
    Join(join, piece.size());
    m_text += piece;
    m_column += piece.size();
}

void EncodedHeaderLine::AddEncoded(std::string_view text, std::string_view charset,
                                   PieceJoin join) {
    const WordEncoding encoding = ChooseWordEncoding(text, charset);
    for (size_t at = 0; at < text.size(); join = PieceJoin::Blank) {
        const size_t blank = join == PieceJoin::Blank ? 1 : 0;
        const size_t used = m_column + blank;
        const size_t room = std::min(used < kFoldedLineLength ? kFoldedLineLength - used : 0,
                                     kMaxEncodedWordLength);
        size_t next = at;
        std::string word = EncodeOneWord(text, &next, charset, encoding, room);
        const bool restFits = next == text.size() && word.size() <= room;
        if (!restFits && room < kLeastEncodedWordRoom && join != PieceJoin::Glued &&
            m_column > m_lineStart) {
            m_text += "\r\n ";  // the blank that parts two words
            m_column = 1;
            m_lineStart = 1;
            next = at;
            word = EncodeOneWord(text, &next, charset, encoding,
                                 std::min(kFoldedLineLength - 1, kMaxEncodedWordLength));
        } else if (blank != 0) {
            m_text += ' ';
            ++m_column;
        }
        m_text += word;
        m_column += word.size();
        at = next;
    }
}

void EncodedHeaderLine::AddText(std::string_view text, HeaderTextKind kind,
                                std::string_view charset, PieceJoin join) {
    struct Word {
        std::string_view blanks;  // before it
        std::string_view text;    // empty only after trailing blanks
        bool encode;
    };
    std::vector<Word> words;
    for (size_t at = 0; at < text.size();) {
        const size_t wordStart = std::min(text.find_first_not_of(' ', at), text.size());
        const size_t wordEnd = std::min(text.find(' ', wordStart), text.size());
        const std::string_view word = text.substr(wordStart, wordEnd - wordStart);
        words.push_back({text.substr(at, wordStart - at), word, NeedsEncoding(word, kind)});
        at = wordEnd;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        const Word& first = words[i];
        PieceJoin meet = join;
        if (!first.blanks.empty()) {
            if (i == 0) {
                Join(join, 0);  // blanks the text begins with come after the join
            }
            // All but the last blank stay where they are; the last may fold.
            m_text.append(first.blanks.size() - 1, ' ');
            m_column += first.blanks.size() - 1;
            meet = PieceJoin::Blank;
        }
        join = PieceJoin::Blank;
        if (first.text.empty()) {
            m_text += ' ';  // trailing blanks
            ++m_column;
            continue;
        }
        if (!first.encode) {
            AddPiece(first.text, meet);
            continue;
        }
        // Neighbours that are encoded too take the blanks between them along.
        size_t last = i;
        while (last + 1 < words.size() && words[last + 1].encode) {
            ++last;
        }
        const char* runEnd = words[last].text.data() + words[last].text.size();
        AddEncoded(
            std::string_view(first.text.data(), static_cast<size_t>(runEnd - first.text.data())),
            charset, meet);
        i = last;
    }
}

}  // namespace larkpost
