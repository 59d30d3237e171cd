/*
 * Brings socket addresses and address text to one spelling through inet_ntop and inet_pton. Both
 * public functions pass IPv6 through FormatIPv6, so a mapped address comes out dotted from either.
 */
#include "host/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace larkpost {
namespace {

// The text of an IPv6 address, or of the IPv4 address a mapped one carries.
bool FormatIPv6(const in6_addr& address, char* text, size_t size) {
    // A mapped address holds the IPv4 address in its last four bytes, already in network order.
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        return inet_ntop(AF_INET, &address.s6_addr[12], text, static_cast<socklen_t>(size)) !=
               nullptr;
    }
    return inet_ntop(AF_INET6, &address, text, static_cast<socklen_t>(size)) != nullptr;
}

}  // namespace

bool FormatPeerAddress(const sockaddr* address, char* text, size_t size) {
    char out[INET6_ADDRSTRLEN];
    bool known = false;
    if (address != nullptr && address->sa_family == AF_INET) {
        sockaddr_in v4;
        // Copied out because a sockaddr pointer need not be aligned for the larger type; the
        // caller's storage must hold a whole sockaddr_in.
        std::memcpy(&v4, address, sizeof v4);
        known = inet_ntop(AF_INET, &v4.sin_addr, out, sizeof out) != nullptr;
    } else if (address != nullptr && address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        known = FormatIPv6(v6.sin6_addr, out, sizeof out);
    }
    // Equal length is refused too, as the terminator needs a byte.
    if (!known || std::strlen(out) >= size) {
        return false;
    }
    std::memcpy(text, out, std::strlen(out) + 1);
    return true;
}

std::string CanonicalClientText(std::string_view text) {
    char zeroEnded[INET6_ADDRSTRLEN];
    // Text this long can't be an address, and the limit leaves room for the terminator that
    // inet_pton needs.
    if (text.empty() || text.size() >= sizeof zeroEnded) {
        return std::string(text);
    }
    std::memcpy(zeroEnded, text.data(), text.size());
    zeroEnded[text.size()] = '\0';
    in_addr v4;
    in6_addr v6;
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET, zeroEnded, &v4) == 1) {
        return inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? out : std::string(text);
    }
    if (inet_pton(AF_INET6, zeroEnded, &v6) == 1 && FormatIPv6(v6, out, sizeof out)) {
        return out;
    }
    return std::string(text);
}

}  // namespace larkpost
