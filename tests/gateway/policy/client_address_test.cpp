// Who the client is: the connection's address, unless the HTTP front's peer
// is a trusted proxy, whose X-Forwarded-For is then read from the right.
#include "gateway/policy/client_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using larkpost::IpAddress;
using larkpost::ParseIpAddress;
using larkpost::ResolveClientAddress;

// A text that does not parse is reported but still adds an entry, so the test goes on with the
// list.
std::vector<IpAddress> Addresses(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> out;
    for (const char* text : texts) {
        IpAddress address;
        EXPECT_TRUE(ParseIpAddress(text, &address)) << text;
        out.push_back(address);
    }
    return out;
}

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxiesOverHttp) {
    const std::vector<IpAddress> trusted = Addresses({"127.0.0.1", "10.0.0.2", "::1"});
    struct Case {
        const char* name;
        const char* peer;
        const char* forwardedFor;
        bool overHttp;
        const char* want;
    };
    const Case kCases[] = {
        {"no proxy: the connection's address", "192.0.2.9", "", true, "192.0.2.9"},
        {"an untrusted peer's header changes nothing", "192.0.2.9", "198.51.100.1", true,
         "192.0.2.9"},
        {"a trusted proxy names the client", "127.0.0.1", "198.51.100.1", true, "198.51.100.1"},
        {"over FastCGI the header never counts", "127.0.0.1", "198.51.100.1", false, "127.0.0.1"},
        {"a trusted proxy without the header", "127.0.0.1", "", true, "127.0.0.1"},
        {"the client's own entries left of the proxy's are ignored", "127.0.0.1",
         "203.0.113.5, 198.51.100.1", true, "198.51.100.1"},
        {"a chain of trusted proxies", "127.0.0.1", "198.51.100.1,10.0.0.2", true, "198.51.100.1"},
        {"blanks around entries", "127.0.0.1", " 198.51.100.1 ,\t10.0.0.2 ", true, "198.51.100.1"},
        {"every entry trusted: the leftmost", "127.0.0.1", "10.0.0.2, ::1", true, "10.0.0.2"},
        {"an entry that is no address: the proxy that passed it", "127.0.0.1",
         "198.51.100.1, unknown", true, "127.0.0.1"},
        {"a port after an address is no address", "127.0.0.1", "198.51.100.1:4711", true,
         "127.0.0.1"},
        {"garbage behind a trusted hop: that hop", "127.0.0.1", "evil, 10.0.0.2", true, "10.0.0.2"},
        {"an empty entry", "127.0.0.1", "198.51.100.1,", true, "127.0.0.1"},
        {"IPv6 client, written canonically", "::1", "2001:DB8:0:0::7", true, "2001:db8::7"},
        {"IPv4-mapped peer is the trusted IPv4 proxy", "::ffff:127.0.0.1", "198.51.100.1", true,
         "198.51.100.1"},
        {"a peer that is no address", "-", "198.51.100.1", true, "-"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // The result is compared as text, so spelling counts: 2001:DB8:0:0::7 must come back as
        // 2001:db8::7, while a peer that is no address comes back unchanged.
        EXPECT_EQ(ResolveClientAddress(row.peer, row.forwardedFor, row.overHttp, trusted),
                  row.want);
    }
    // With no trusted proxies even a loopback peer's header is ignored.
    EXPECT_EQ(ResolveClientAddress("127.0.0.1", "198.51.100.1", true, {}), "127.0.0.1");
}

// Only acceptance is checked here, not the parsed value. Strictness matters to the header walk,
// where a text that does not parse ends it.
TEST(ClientAddress, ParsesAddressesStrictly) {
    IpAddress address;
    for (const char* good : {"192.0.2.1", "::1", "2001:db8::1", "::ffff:192.0.2.1"}) {
        EXPECT_TRUE(ParseIpAddress(good, &address)) << good;
    }
    // Near misses: too few or too many parts, a leading zero, a trailing blank, brackets, a zone
    // suffix and a host name.
    for (const char* bad :
         {"", "192.0.2", "192.0.2.1.5", "192.0.2.01", "192.0.2.1 ", "[::1]", "fe80::1%eth0",
          "example.org", "1111:2222:3333:4444:5555:6666:7777:8888:9999"}) {
        EXPECT_FALSE(ParseIpAddress(bad, &address)) << bad;
    }
}

}  // namespace
