// The name HELO gives: the operator's setting, the host's fully-qualified
// name, or the connection's own address as an RFC 5321 address literal.
#include "smtp/helo_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace {

// ChooseHeloName gets a setting, a host name and a local socket address, and its choice is
// compared with the expected text. It takes the first that is usable in that order, and
// "localhost" when none is. Address builds the socket address from a row's family and text: it
// fills the structure of that family and copies it over zeroed storage. For another family only
// the family field is set, which gives the row without a known address.
sockaddr_storage Address(int family, const char* text) {
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    storage.ss_family = static_cast<sa_family_t>(family);
    if (family == AF_INET) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4.sin_addr);
        std::memcpy(&storage, &v4, sizeof v4);
    } else if (family == AF_INET6) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6.sin6_addr);
        std::memcpy(&storage, &v6, sizeof v6);
    }
    return storage;
}

TEST(HeloName, Choice) {
    struct Case {
        const char* name;
        const char* configured;
        const char* localName;
        int family;
        const char* local;
        const char* want;
    };
    const Case kCases[] = {
        {"the setting wins", "forms.example.org", "vm.example.org", AF_INET, "127.0.0.1",
         "forms.example.org"},
        {"the fully-qualified host name", "", "vm.example.org", AF_INET, "127.0.0.1",
         "vm.example.org"},
        {"no name: the IPv4 address literal", "", "", AF_INET, "127.0.0.1", "[127.0.0.1]"},
        {"another local address", "", "", AF_INET, "192.0.2.17", "[192.0.2.17]"},
        {"no name: the IPv6 address literal", "", "", AF_INET6, "2001:db8::25",
         "[IPv6:2001:db8::25]"},
        {"IPv6 loopback", "", "", AF_INET6, "::1", "[IPv6:::1]"},
        {"an IPv4-mapped address is IPv4", "", "", AF_INET6, "::ffff:127.0.0.1", "[127.0.0.1]"},
        {"a setting with a blank is no name", "a b", "", AF_INET, "127.0.0.1", "[127.0.0.1]"},
        {"a setting with CR LF is no name", "x\r\nRSET", "", AF_INET, "127.0.0.1", "[127.0.0.1]"},
        {"no address of a known family", "", "", AF_UNIX, "", "localhost"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const sockaddr_storage local = Address(row.family, row.local);
        EXPECT_EQ(larkpost::ChooseHeloName(row.configured, row.localName, &local), row.want);
    }
    // A null address is allowed and ends at the same fallback as an unknown family.
    EXPECT_EQ(larkpost::ChooseHeloName("", "", nullptr), "localhost");
}

}  // namespace
