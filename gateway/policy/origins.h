// Web origins for the allow-origin setting: the scheme, host and port a post
// comes from, read from an Origin header, from the URL of a Referer, or from
// the setting's own text, and compared as browsers compare origins. Values
// and pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkpost {

struct WebOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal keeps its brackets
    int port = 0;        // the scheme's default port (80, 443) when none is written

    bool operator==(const WebOrigin&) const = default;
};

// Parses a serialized origin, "scheme://host" or "scheme://host:port", as an
// Origin header carries it: http or https in any letter case, a host name, a
// dotted IPv4 address or a bracketed IPv6 one, no path, user or query. False
// for anything else, the opaque origin "null" included.
bool ParseOrigin(std::string_view text, WebOrigin* origin);

// The origin of an absolute http or https URL (a Referer header): its scheme,
// host and port, whatever path, query or fragment follow. False when it is
// not such a URL or names a user ("https://a@b/"), which browsers never send.
bool OriginOfUrl(std::string_view url, WebOrigin* origin);

enum class OriginVerdict {
    kAllowed,    // listed, or the policy lists no origin
    kNotListed,  // an origin (or a Referer's) that is not listed, or one that can't be read
    kMissing,    // neither header, and the policy does not allow that
};

// The two request headers the verdict reads; absent or empty: nullopt.
struct OriginHeaders {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> referer;
};

// Judges where a Send comes from: with no origin listed, every Send passes.
// Otherwise the Origin header decides when there is one ("null" is never
// listed, and a Referer does not stand in for it); without it the origin of
// the Referer's URL; with neither, kMissing unless `allowMissing`.
OriginVerdict JudgeOrigin(const std::vector<WebOrigin>& allowed, bool allowMissing,
                          const OriginHeaders& headers);

}  // namespace larkpost
