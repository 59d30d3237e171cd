// The client a Send comes from: the connection's address, or the one a
// trusted proxy names in X-Forwarded-For, and the key under which its Sends
// are counted (an IPv4 address, or an IPv6 address's /64, which one
// subscriber usually holds whole). The one place that reads client
// addresses; pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

constexpr size_t kMaxClientKeyBytes = 64;  // a text that is no address is keyed by its start

struct IpAddress {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

    bool operator==(const IpAddress&) const = default;
};

// An IPv4 address in dotted form or an IPv6 address in text form (no
// brackets, no zone); an IPv4-mapped IPv6 address is read as its IPv4 one.
bool ParseIpAddress(std::string_view text, IpAddress* address);

// The address the rate bound counts a client by: "4:" and the IPv4 address's
// bytes, "6:" and the first eight bytes of an IPv6 one, or for a text that is
// no address (a front that names none) that text, cut to kMaxClientKeyBytes.
std::string ClientRateKey(std::string_view client);

// The client of a request whose connection comes from `peer`. Only when
// `forwardedCounts` (the host's HTTP front says the peer is the connection's
// own address) and `peer` is one of `trustedProxies` does X-Forwarded-For
// count: its entries are read from the right, each trusted proxy names the
// one before it, and the first address not trusted is the client. An entry
// that is no address ends the walk at the proxy that passed it on. Otherwise
// the client is `peer` itself.
std::string ResolveClientAddress(std::string_view peer, std::string_view forwardedFor,
                                 bool forwardedCounts,
                                 const std::vector<IpAddress>& trustedProxies);

}  // namespace larkpost
