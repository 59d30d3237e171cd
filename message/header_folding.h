// Header text that would not travel as it is: RFC 2047 encoded-words for text
// that is not UTF-8 or cannot be folded, and folding of a header line over
// kMaxLineOctets at the places its field allows. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

// Longest line that holds an encoded-word, and longest encoded-word (RFC 2047 2).
constexpr size_t kEncodedWordLineLength = 76;
constexpr size_t kMaxEncodedWordLength = 75;

// "Q" encoded-words ("=?charset?Q?...?=") that decode to `text`: letters,
// digits and "!*+-/" as they are, a blank as "_", every other byte "=XX".
// The first word is at most `firstRoom` characters, the others at most
// kMaxEncodedWordLength; words are joined by `separator` (" " inside a
// phrase, "\r\n " for a line of its own each). A UTF-8 character is never
// split between two words when `charset` is utf-8. "" for an empty text.
std::string EncodeWords(std::string_view text, std::string_view charset, size_t firstRoom,
                        std::string_view separator);

// A place where a header line may be folded: CR LF goes in before the byte
// at `at`, followed by a blank when `addBlank` (after the comma between two
// addresses) or not (before a blank already there).
struct FoldPoint {
    size_t at = 0;
    bool addBlank = false;
};

// Folds `line` (one header line without its CR LF) when it is longer than
// kMaxLineOctets, at as few of `points` (in increasing order) as keep each
// line within the bound. Returns false when some line is still longer,
// having folded as well as the points allowed.
bool FoldHeaderLine(std::string_view line, const std::vector<FoldPoint>& points,
                    std::string* folded);

// The fold points of free text from `offset` on (a Subject's value, a display
// name): before each blank that comes before a non-blank.
void AddBlankFoldPoints(std::string_view text, size_t offset, std::vector<FoldPoint>* points);

}  // namespace larkpost
