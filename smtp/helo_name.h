// The name the client gives in HELO (and in EHLO beside it): the operator's
// setting, else this host's fully-qualified name, else the address literal of
// the connection's own local address, as RFC 5321 4.1.3 allows a client with
// no domain name. Pure apart from the socket's address; any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/cstring.h"
#include "platform/socket_types.h"

namespace larkpost {

// "[192.0.2.1]" for an IPv4 address (an IPv4-mapped IPv6 one included),
// "[IPv6:2001:db8::1]" for an IPv6 one; "" for any other family.
std::string AddressLiteral(const sockaddr_storage& address);

// `configured` when it is a non-empty name free of blanks and control bytes;
// else `localName` (the host's fully-qualified name, or ""); else the address
// literal of `local`; "localhost" when even that is missing.
std::string ChooseHeloName(std::string_view configured, std::string_view localName,
                           const sockaddr_storage* local);

// ChooseHeloName for a connected socket: `configured`, this host's
// fully-qualified name (read once per process), then the socket's own address.
CString HeloNameFor(const CString& configured, SOCKET connected);

}  // namespace larkpost
