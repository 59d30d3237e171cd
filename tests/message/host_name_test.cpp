// Domain-name shapes as the HELO name and the Message-ID domain need them.
#include "message/host_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row states both answers, because they differ for a single label: "vm" is a domain name but
// not a fully qualified one. A text that is no domain name is not fully qualified either.
TEST(DomainName, Shapes) {
    struct Case {
        const char* name;
        std::string text;
        bool domain;
        bool qualified;
    };
    const std::string label63(63, 'a');
    // 4 labels of 63 and one of 61 with their dots: 253 bytes.
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // name253 adds up as 3 * 63 + 3 dots + 61 = 253. One more "b" makes the last label 62 long,
    // still within 63, so the row of 254 is refused for its total length alone.
    const Case kCases[] = {
        {"fully qualified", "mail.example.org", true, true},
        {"one label", "vm", true, false},
        {"digits and inner hyphens", "mx-1.a2.example", true, true},
        {"a label of 63", label63 + ".org", true, true},
        {"a label of 64", std::string(64, 'a') + ".org", false, false},
        {"253 in all", name253, true, true},
        {"254 in all", name253 + "b", false, false},
        {"dotted IPv4 address", "127.0.0.1", false, false},
        {"last label all digits", "example.123", false, false},
        {"digits first are fine", "1example.org", true, true},
        {"leading hyphen", "-x.example.org", false, false},
        {"trailing hyphen", "x-.example.org", false, false},
        {"underscore", "a_b.example.org", false, false},
        {"trailing dot", "example.org.", false, false},
        {"empty label", "a..org", false, false},
        {"empty", "", false, false},
        {"blank", "a b.org", false, false},
        {"8-bit byte", "b\xc3\xbc.example", false, false},
        {"address literal", "[127.0.0.1]", false, false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::IsDomainName(row.text), row.domain);
        EXPECT_EQ(larkpost::IsFullyQualifiedDomainName(row.text), row.qualified);
    }
}

// The machine's own name is read once: fully qualified or nothing.
TEST(DomainName, LocalNameIsFullyQualifiedOrEmpty) {
    const std::string& name = larkpost::LocalFullyQualifiedName();
    EXPECT_TRUE(name.empty() || larkpost::IsFullyQualifiedDomainName(name)) << name;
    // Comparing addresses shows that both calls return the same object, not just equal texts. An
    // empty name passes the test above, since a machine may have no qualified name.
    EXPECT_EQ(&name, &larkpost::LocalFullyQualifiedName());
}

}  // namespace
