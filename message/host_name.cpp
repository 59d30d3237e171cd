/*
 * Checks names label by label and keeps the machine's own name for the life of the process. The
 * system's answer passes through the same check as other text, so a bare or malformed host name
 * becomes an empty string.
 */
#include "message/host_name.h"

#include <unistd.h>

#include <cstring>

namespace larkpost {
namespace {

constexpr size_t kHostNameBufferSize = 256;  // above any name a system reports (64 on Linux)

bool IsLetterOrDigit(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

bool IsLabel(std::string_view label) {
    if (label.empty() || label.size() > kMaxDomainLabelLength || label.front() == '-' ||
        label.back() == '-') {
        return false;
    }
    for (char ch : label) {
        if (!IsLetterOrDigit(ch) && ch != '-') {
            return false;
        }
    }
    return true;
}

std::string ReadLocalFullyQualifiedName() {
    char name[kHostNameBufferSize] = {};
    // A name cut to fit may lack its terminating zero; it is rejected before being read as a C
    // string.
    if (gethostname(name, sizeof name) != 0 || std::memchr(name, '\0', sizeof name) == nullptr) {
        return {};
    }
    return IsFullyQualifiedDomainName(name) ? std::string(name) : std::string();
}

}  // namespace

bool IsDomainName(std::string_view text) {
    if (text.empty() || text.size() > kMaxDomainNameLength) {
        return false;
    }
    std::string_view last;
    while (true) {
        const size_t dot = text.find('.');
        // Without a dot, substr takes the whole rest. "a." leaves an empty rest, which fails as a
        // label next round.
        last = text.substr(0, dot);
        if (!IsLabel(last)) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return last.find_first_not_of("0123456789") != std::string_view::npos;
}

bool IsFullyQualifiedDomainName(std::string_view text) {
    return text.find('.') != std::string_view::npos && IsDomainName(text);
}

const std::string& LocalFullyQualifiedName() {
    // Concurrent first callers wait for this one initialization; an empty result is kept too.
    static const std::string name = ReadLocalFullyQualifiedName();
    return name;
}

}  // namespace larkpost
