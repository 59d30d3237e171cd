// A header line that carries text outside US-ASCII the way RFC 5322 and
// RFC 2047 want it: each word that cannot go as it is becomes encoded-words
// (Q for text that is mostly ASCII, B for the rest), the line folded before a
// blank where it would pass kFoldedLineLength. A value; one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

// The line length RFC 5322 2.1.1 asks for (a SHOULD; 998 is the MUST).
constexpr size_t kFoldedLineLength = 78;
// Room left on a line below which a long encoded text starts on the next one
// rather than leave a word of a character or two.
constexpr size_t kLeastEncodedWordRoom = 30;

// Where text stands in a header, which decides what may go as it is.
enum class HeaderTextKind {
    Unstructured,  // Subject, X-Mailer: any printable ASCII word
    Phrase,        // a display name: only atoms (RFC 5322 3.2.3)
    Verbatim,      // US-ASCII text that goes as it always did, only folded
};

// How a piece meets what comes before it on the line.
enum class PieceJoin {
    Glued,  // directly, never folded there
    Blank,  // after one blank, where a fold may go
    Break,  // directly, but a fold may go there (after an address list's comma)
};

// The encoding an encoded-word uses (RFC 2047 4).
enum class WordEncoding { Q, B };

// One encoded-word in `charset` holding the characters of `text` from *at on,
// as many whole ones as fit in `room` characters (at least one, whatever the
// room); *at moves past them. A utf-8 character is never split.
std::string EncodeOneWord(std::string_view text, size_t* at, std::string_view charset,
                          WordEncoding encoding, size_t room);

// Q, which a person can still read, unless most of the characters (blanks
// aside) are outside US-ASCII and B is the shorter: Latin text with accents
// goes Q, Cyrillic, Greek or CJK text B.
WordEncoding ChooseWordEncoding(std::string_view text, std::string_view charset);

class EncodedHeaderLine {
  public:
    // `opening`: the field's name, its colon and blank ("Subject: ").
    explicit EncodedHeaderLine(std::string_view opening);

    // Free text, word by word: a word that can go as it is stays; the others
    // become encoded-words in `charset`, together with the blanks between
    // two such neighbours (which a reader would otherwise drop); blanks
    // between the rest stay. The first word meets the line by `join`.
    void AddText(std::string_view text, HeaderTextKind kind, std::string_view charset,
                 PieceJoin join);

    // A piece that stays whole (an address in angle brackets, a comma).
    void AddPiece(std::string_view piece, PieceJoin join);

    // Folds the line here unless it holds no more than its opening.
    void Fold();

    // The line without its CR LF, and the length of its last line so far.
    const std::string& Text() const { return m_text; }
    size_t Column() const { return m_column; }

  private:
    void AddEncoded(std::string_view text, std::string_view charset, PieceJoin join);
    // Puts the blank or fold a join asks for before `width` more characters.
    void Join(PieceJoin join, size_t width);

    std::string m_text;
    size_t m_column = 0;     // characters on the current line
    size_t m_lineStart = 0;  // no fold until the line holds more than its opening
};

}  // namespace larkpost
