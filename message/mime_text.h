// What a plain-text mail's MIME labels say about its text: whether text holds
// bytes outside US-ASCII, whether those are UTF-8, the charset that names
// them, and whether the body has a line too long to travel as it is. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkpost {

// Longest line of a message, in octets before its CR LF (RFC 5322 2.1.1);
// a relay may break a longer one anywhere.
constexpr size_t kMaxLineOctets = 998;

constexpr const char* kUtf8Charset = "utf-8";
// What a form posted by a browser that was not told UTF-8 holds.
constexpr const char* kWindows1252Charset = "windows-1252";
constexpr const char* kAsciiCharset = "us-ascii";

// A byte of 0x80 or above.
bool HoldsEightBit(std::string_view text);

// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0; its code
// point in *codePoint when one is asked for. An ASCII byte is a sequence of 1.
size_t Utf8SequenceAt(std::string_view text, size_t at, unsigned* codePoint = nullptr);

// Well-formed UTF-8: every sequence as Utf8SequenceAt reads it. Plain ASCII is.
bool IsValidUtf8(std::string_view text);

// The charset of 8-bit text: utf-8 when it is valid UTF-8, else windows-1252.
const char* CharsetOf(std::string_view text);

// The length of the longest line of `text`, lines ended by LF with an
// optional CR before it, neither counted.
size_t LongestLineLength(std::string_view text);

// A stored body with a line over kMaxLineOctets: it travels quoted-printable.
bool NeedsQuotedPrintable(std::string_view storedBody);

}  // namespace larkpost
