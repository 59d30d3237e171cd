// Client addresses: parsed with inet_pton (which takes neither leading zeros
// nor trailing text), compared as bytes, and keyed for the rate bound.
#include "gateway/policy/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace larkpost {
namespace {

constexpr size_t kMaxAddressText = INET6_ADDRSTRLEN;  // longer is no address
constexpr size_t kIpv6PrefixBytes = 8;                // a /64: one subscriber's network

// Takes off the blanks that may follow the commas in a forwarded list, since inet_pton accepts
// none.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsTrusted(const IpAddress& address, const std::vector<IpAddress>& trusted) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

std::string AddressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

}  // namespace

bool ParseIpAddress(std::string_view text, IpAddress* address) {
    // INET6_ADDRSTRLEN counts the ending zero, so a text of that length is already too long for
    // the buffer below.
    if (text.empty() || text.size() >= kMaxAddressText) {
        return false;
    }
    char zeroEnded[kMaxAddressText];
    std::memcpy(zeroEnded, text.data(), text.size());
    zeroEnded[text.size()] = '\0';
    IpAddress parsed;
    if (inet_pton(AF_INET, zeroEnded, parsed.bytes.data()) == 1) {
        *address = parsed;
        return true;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, zeroEnded, &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(parsed.bytes.data(), v6.s6_addr + 12, 4);
    } else {
        parsed.v6 = true;
        std::memcpy(parsed.bytes.data(), v6.s6_addr, sizeof v6.s6_addr);
    }
    *address = parsed;
    return true;
}

std::string ClientRateKey(std::string_view client) {
    IpAddress address;
    if (!ParseIpAddress(client, &address)) {
        return std::string(client.substr(0, kMaxClientKeyBytes));
    }
    // "2001:db8::1" and "2001:db8::2" share their first eight bytes and so one key. The key holds
    // raw bytes, zeros included, so it must be handled by length and is not fit for printing.
    const size_t bytes = address.v6 ? kIpv6PrefixBytes : 4;
    std::string key(address.v6 ? "6:" : "4:");
    key.append(reinterpret_cast<const char*>(address.bytes.data()), bytes);
    return key;
}

std::string ResolveClientAddress(std::string_view peer, std::string_view forwardedFor,
                                 bool forwardedCounts,
                                 const std::vector<IpAddress>& trustedProxies) {
    IpAddress hop;
    // The order matters: ParseIpAddress fills hop with the peer, which IsTrusted then looks up.
    if (!forwardedCounts || !ParseIpAddress(peer, &hop) || !IsTrusted(hop, trustedProxies)) {
        return std::string(peer);
    }
    std::string client(peer);
    while (!forwardedFor.empty()) {
        const size_t comma = forwardedFor.rfind(',');
        const std::string_view entry = TrimBlanks(
            comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor =
            comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        if (!ParseIpAddress(entry, &hop)) {
            break;  // the last trusted proxy passed on something unreadable: it is the client
        }
        // Written anew from the parsed bytes, so different spellings of one address give the same
        // text.
        client = AddressText(hop);
        if (!IsTrusted(hop, trustedProxies)) {
            break;
        }
    }
    return client;
}

}  // namespace larkpost
