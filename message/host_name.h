// Domain names as mail carries them: the shape of a host name (RFC 1123
// labels), whether it is fully qualified, and this machine's own
// fully-qualified name, read from the system once per process. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

constexpr size_t kMaxDomainNameLength = 253;  // RFC 1035's bound on a whole name
constexpr size_t kMaxDomainLabelLength = 63;

// Labels of letters, digits and inner hyphens, 1 to 63 bytes each and 253 in
// all, joined by single dots; the last label is not all digits, so a dotted
// IPv4 address is none. No trailing dot.
bool IsDomainName(std::string_view text);

// A domain name with at least one dot ("mail.example.org", not "mail").
bool IsFullyQualifiedDomainName(std::string_view text);

// This host's name as the system reports it (gethostname) when that is
// fully qualified, else "". Read on the first call only; later calls return
// the same text.
const std::string& LocalFullyQualifiedName();

}  // namespace larkpost
