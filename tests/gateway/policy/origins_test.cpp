// Where a Send comes from, judged as a pure function: the Origin header
// against the allow-origin list (scheme, host without case, port with the
// scheme's default), the Referer's origin when there is no Origin, and
// neither header with and without allow-missing-origin.
#include "gateway/policy/origins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using larkpost::JudgeOrigin;
using larkpost::OriginHeaders;
using larkpost::OriginVerdict;
using larkpost::WebOrigin;

const std::vector<WebOrigin> kAllowed = {
    {"https", "www.example.org", 443}, {"http", "forms.example.org", 8080}, {"http", "[::1]", 80}};

TEST(OriginJudge, Table) {
    constexpr auto kAllowedVerdict = OriginVerdict::kAllowed;
    constexpr auto kNotListed = OriginVerdict::kNotListed;
    constexpr auto kMissing = OriginVerdict::kMissing;
    const std::nullopt_t none = std::nullopt;
    // An empty optional means the request has no such header, which is not the same as a header
    // with an odd text: "null" is a present Origin and is refused as not listed, while kMissing is
    // wanted just where both are empty.
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        std::optional<std::string> referer;
        bool allowMissing;
        OriginVerdict want;
    };
    const Case kCases[] = {
        {"listed", "https://www.example.org", none, false, kAllowedVerdict},
        {"listed with its default port written", "https://www.example.org:443", none, false,
         kAllowedVerdict},
        {"listed, host in capitals, scheme too", "HTTPS://WWW.Example.ORG", none, false,
         kAllowedVerdict},
        {"listed with its own port", "http://forms.example.org:8080", none, false, kAllowedVerdict},
        {"listed IPv6 literal, written long", "http://[0:0::1]", none, false, kAllowedVerdict},
        {"empty port is the default", "https://www.example.org:", none, false, kAllowedVerdict},
        {"unlisted host", "https://evil.example", none, false, kNotListed},
        {"subdomain of a listed host", "https://a.www.example.org", none, false, kNotListed},
        {"listed host as a prefix", "https://www.example.org.evil.example", none, false,
         kNotListed},
        {"other scheme of a listed host", "http://www.example.org", none, false, kNotListed},
        {"default port where another is listed", "http://forms.example.org", none, false,
         kNotListed},
        {"other port", "https://www.example.org:8443", none, false, kNotListed},
        {"port 0", "https://www.example.org:0", none, false, kNotListed},
        {"port one past the range", "https://www.example.org:65536", none, false, kNotListed},
        {"trailing dot", "https://www.example.org.", none, false, kNotListed},
        {"an origin has no path", "https://www.example.org/", none, false, kNotListed},
        {"user before a listed host", "https://evil@www.example.org", none, false, kNotListed},
        {"two origins joined", "https://evil.example, https://www.example.org", none, false,
         kNotListed},
        {"null origin", "null", none, false, kNotListed},
        {"null origin with a listed Referer", "null", "https://www.example.org/form", false,
         kNotListed},
        {"Origin decides over a listed Referer", "https://evil.example",
         "https://www.example.org/form", false, kNotListed},
        {"Referer of a listed page", none, "https://www.example.org/contact/form.html?x=1#top",
         false, kAllowedVerdict},
        {"Referer with only a query", none, "https://www.example.org?x=1", false, kAllowedVerdict},
        {"Referer of a listed origin with port", none, "http://forms.example.org:8080/", false,
         kAllowedVerdict},
        {"Referer of another site", none, "https://evil.example/www.example.org/", false,
         kNotListed},
        {"Referer with a user", none, "https://www.example.org@evil.example/", false, kNotListed},
        {"Referer that is no URL", none, "www.example.org/form", false, kNotListed},
        {"Referer of a file", none, "file:///home/form.html", false, kNotListed},
        {"neither header", none, none, false, kMissing},
        {"neither header, missing allowed", none, none, true, kAllowedVerdict},
        {"missing allowed does not admit the unlisted", "https://evil.example", none, true,
         kNotListed},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so a header set by one row can't reach the next. A field left
        // alone keeps its default, which stands for the absent header.
        OriginHeaders headers;
        if (row.origin) {
            headers.origin = *row.origin;
        }
        if (row.referer) {
            headers.referer = *row.referer;
        }
        // allowMissing matters just when both headers are absent: the last row passes true with an
        // unlisted Origin and still wants kNotListed.
        EXPECT_EQ(JudgeOrigin(kAllowed, row.allowMissing, headers), row.want);
    }
}

TEST(OriginJudge, NoListAllowsEverySend) {
    // An empty list turns the check off and is not a list that matches nothing. The "null" Origin
    // refused in the table passes here, and so do absent headers although allowMissing is false.
    OriginHeaders hostile;
    hostile.origin = "null";
    EXPECT_EQ(JudgeOrigin({}, false, hostile), OriginVerdict::kAllowed);
    EXPECT_EQ(JudgeOrigin({}, false, OriginHeaders{}), OriginVerdict::kAllowed);
}

}  // namespace
