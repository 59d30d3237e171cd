// A client's address as the host shows it and hands it to the module: an
// IPv4 address dotted, an IPv6 address in RFC 5952's form, and an IPv4-mapped
// IPv6 address (an IPv4 client of a listener on both families) as the IPv4
// address it carries, so that one client reads the same whichever way it
// came. Pure functions; any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace larkpost {

// Writes the text of a connection's peer `address` into `text` (`size`
// bytes, INET6_ADDRSTRLEN suffice). False, `text` untouched, when the
// address is of neither family.
bool FormatPeerAddress(const sockaddr* address, char* text, size_t size);

// A front server's text for the client (REMOTE_ADDR) in the same form when
// it is an IPv4 or IPv6 address; any other text ("unix:") unchanged.
std::string CanonicalClientText(std::string_view text);

}  // namespace larkpost
