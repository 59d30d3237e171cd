// Reading and comparing web origins: the authority of an origin or URL split
// into host and port, with the scheme's default port filled in, so that
// "https://Example.org" and "https://example.org:443" are the same origin.
#include "gateway/policy/origins.h"

#include <arpa/inet.h>

#include "gateway/policy/address_shapes.h"

namespace larkpost {
namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr std::string_view kSchemeEnd = "://";

// The scheme before "://" in `text`, lower case, when it is http or https;
// `rest` is what follows "://".
bool SplitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
    const size_t end = text.find(kSchemeEnd);
    if (end == std::string_view::npos) {
        return false;
    }
    *scheme = LowerCase(text.substr(0, end));
    if (*scheme != "http" && *scheme != "https") {
        return false;
    }
    *rest = text.substr(end + kSchemeEnd.size());
    return true;
}

// A port's digits: empty means the scheme's default, as URL parsers read it.
bool ParsePort(std::string_view digits, int defaultPort, int* port) {
    if (digits.empty()) {
        *port = defaultPort;
        return true;
    }
    int value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        value = value * 10 + (ch - '0');
        if (value > kMaxPort) {
            return false;
        }
    }
    if (value == 0) {
        return false;
    }
    *port = value;
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" into *origin, whose scheme is set.
bool ParseAuthority(std::string_view authority, WebOrigin* origin) {
    const int defaultPort = origin->scheme == "https" ? kHttpsPort : kHttpPort;
    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string literal(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return false;
        }
        port = after.empty() ? after : after.substr(1);
        in6_addr address;
        char canonical[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1 ||
            inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) {
            return false;
        }
        origin->host = std::string("[") + canonical + "]";
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
        if (!IsHostName(host)) {
            return false;  // also refuses "@", "/", "\", blanks and percent escapes
        }
        origin->host = LowerCase(host);
    }
    return ParsePort(port, defaultPort, &origin->port);
}

}  // namespace

bool ParseOrigin(std::string_view text, WebOrigin* origin) {
    WebOrigin parsed;
    std::string_view authority;
    if (!SplitScheme(text, &parsed.scheme, &authority) || !ParseAuthority(authority, &parsed)) {
        return false;
    }
    *origin = std::move(parsed);
    return true;
}

bool OriginOfUrl(std::string_view url, WebOrigin* origin) {
    WebOrigin parsed;
    std::string_view rest;
    if (!SplitScheme(url, &parsed.scheme, &rest)) {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (!ParseAuthority(authority, &parsed)) {
        return false;
    }
    *origin = std::move(parsed);
    return true;
}

OriginVerdict JudgeOrigin(const std::vector<WebOrigin>& allowed, bool allowMissing,
                          const OriginHeaders& headers) {
    if (allowed.empty()) {
        return OriginVerdict::kAllowed;
    }
    WebOrigin seen;
    bool read = false;
    if (headers.origin) {
        read = ParseOrigin(*headers.origin, &seen);
    } else if (headers.referer) {
        read = OriginOfUrl(*headers.referer, &seen);
    } else {
        return allowMissing ? OriginVerdict::kAllowed : OriginVerdict::kMissing;
    }
    if (read) {
        for (const WebOrigin& listed : allowed) {
            if (listed == seen) {
                return OriginVerdict::kAllowed;
            }
        }
    }
    return OriginVerdict::kNotListed;
}

}  // namespace larkpost
