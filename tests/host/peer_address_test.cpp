// A client's address as the host writes it: from a connection's address of
// either family, an IPv4-mapped one as its IPv4 address, and a front
// server's REMOTE_ADDR text in the same form.
#include "host/peer_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

using larkpost::CanonicalClientText;
using larkpost::FormatPeerAddress;

// The storage starts zeroed, so the port and any unset field are zero. Only the two internet
// families parse the text. For another family, such as the AF_UNIX row, just the family is set and
// the text is ignored.
sockaddr_storage Address(int family, const char* text) {
    sockaddr_storage address{};
    address.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    } else if (family == AF_INET6) {
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    }
    return address;
}

TEST(PeerAddress, ConnectionsOfEitherFamily) {
    struct Case {
        const char* name;
        int family;
        const char* address;
        const char* want;  // nullptr: refused, the text left as it was
    };
    const Case kCases[] = {
        {"IPv4", AF_INET, "192.0.2.1", "192.0.2.1"},
        {"IPv6 in its short form", AF_INET6, "2001:0DB8:0:0::1", "2001:db8::1"},
        {"the IPv6 loopback", AF_INET6, "::1", "::1"},
        {"an IPv4 client of a listener on both families", AF_INET6, "::ffff:127.0.0.1",
         "127.0.0.1"},
        {"an IPv4-compatible address is IPv6", AF_INET6, "::127.0.0.1", "::127.0.0.1"},
        {"neither family", AF_UNIX, "", nullptr},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const sockaddr_storage address = Address(row.family, row.address);
        // The "-" is a marker: a refused row must leave it in place, which shows that nothing was
        // written before the refusal. INET6_ADDRSTRLEN has room for the longest text of either
        // family with its NUL.
        char text[INET6_ADDRSTRLEN] = "-";
        EXPECT_EQ(FormatPeerAddress(reinterpret_cast<const sockaddr*>(&address), text, sizeof text),
                  row.want != nullptr);
        EXPECT_STREQ(text, row.want != nullptr ? row.want : "-");
    }
    // Nine characters plus the NUL make ten, so this buffer is one byte short, and the marker must
    // survive here too.
    char small[9] = "-";  // "127.0.0.1" needs ten bytes
    const sockaddr_storage loopback = Address(AF_INET, "127.0.0.1");
    EXPECT_FALSE(FormatPeerAddress(reinterpret_cast<const sockaddr*>(&loopback), small, 9));
    EXPECT_STREQ(small, "-");
    EXPECT_FALSE(FormatPeerAddress(nullptr, small, sizeof small));
}

TEST(PeerAddress, FrontServerTextsTakeTheSameForm) {
    struct Case {
        const char* text;
        const char* want;
    };
    // Rows that do not parse as an address come back byte for byte: a leading zero in a part, a
    // zone suffix and brackets each rule a text out.
    const Case kCases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::FFFF:192.0.2.1", "192.0.2.1"},
        {"2001:DB8:0:0::1", "2001:db8::1"},
        {"::1", "::1"},
        {"unix:", "unix:"},
        {"", ""},
        {"192.0.2.01", "192.0.2.01"},  // no address: as it came
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"[::1]", "[::1]"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(CanonicalClientText(row.text), row.want);
    }
    // A hundred characters exceed any address text, so the result must be the whole input, not a
    // piece cut to an address buffer's size.
    const std::string longText(100, '1');
    EXPECT_EQ(CanonicalClientText(longText), longText);
}

}  // namespace
