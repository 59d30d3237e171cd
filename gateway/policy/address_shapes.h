// The shapes of names and values an operator policy accepts and matches:
// host names, plain local parts, addresses split at their last "@", ASCII
// letter case and whole numbers; and how a refused value is quoted in a
// reason. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

// `text` with ASCII capitals made small; other bytes unchanged.
std::string LowerCase(std::string_view text);

// Equal texts apart from the letter case of ASCII letters.
bool EqualNoCase(std::string_view a, std::string_view b);

// Labels of letters, digits, "-" and "_" joined by single dots, 1 to 63
// bytes each and 253 in all; a dotted IPv4 address is one too. A trailing dot
// is not accepted.
bool IsHostName(std::string_view text);

// An IPv6 address as text (RFC 4291's forms, "::" and a trailing dotted
// quad included), without brackets or a zone.
bool IsIPv6Address(std::string_view text);

// Whether two mail server texts name the same server: two addresses compare
// as addresses ("2001:DB8::0:25" is "2001:db8::25", "::ffff:192.0.2.1" is
// "192.0.2.1"; see ParseIpAddress), anything else as text without letter
// case.
bool IsSameServer(std::string_view a, std::string_view b);

// `text` as a whole number of decimal digits only (no sign, no blank), at
// most `maxDigits` of them (at most 18), from `low` to `high`: true with
// *value set; false otherwise, *value then untouched.
bool ReadWholeNumber(std::string_view text, size_t maxDigits, int64_t low, int64_t high,
                     int64_t* value);

// A plain local part: a dot-atom (RFC 5322 atext and single inner dots, 64
// bytes at most), so no quotes, angle brackets, "@", ":" or blanks, and none
// of the atext characters that mail servers take as a route onward: "%"
// (user%host@relay, the percent hack) and "!" (host!user@relay, a bang path).
// Subaddresses ("+", "-", "=") stay: they name a mailbox of the same domain.
bool IsPlainLocalPart(std::string_view text);

// `text` in double quotes for a reason given to the operator, cut after
// kMaxQuotedLength bytes with "..." added.
constexpr size_t kMaxQuotedLength = 60;
std::string Quoted(std::string_view text);

// Splits `address` at its last "@" into a plain local part and a host-name
// domain; false when it has no such shape.
bool SplitAddress(std::string_view address, std::string_view* local, std::string_view* domain);

}  // namespace larkpost
