// Message-ID values: a left part that never repeats (the clock and 128 bits
// from the system's random source) and the domain that qualifies it. Pure
// apart from the clock and the random source; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

constexpr size_t kMessageIdRandomBytes = 16;  // 128 bits: no two ids meet by chance
constexpr const char* kFallbackMessageIdDomain = "localhost.localdomain";

// The domain of a Message-ID: `localName` (this host's fully-qualified name,
// or "") when not empty, else the part of `sender` after its last "@" when
// that is a domain name, else kFallbackMessageIdDomain.
std::string ChooseMessageIdDomain(std::string_view localName, std::string_view sender);

// "<SECONDS.MICROSECONDS.RANDOM@domain>": the time of the call, then the
// random bytes in hexadecimal; letters, digits and dots only before the "@".
std::string NewMessageId(std::string_view domain);

}  // namespace larkpost
