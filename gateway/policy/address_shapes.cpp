/*
 * Checks, compares and quotes the texts that a policy holds or matches. Letters are compared by
 * ASCII value alone, so the process locale has no influence. SplitAddress accepts an address only
 * when IsPlainLocalPart and IsHostName accept its halves, while IsIPv6Address and IsSameServer
 * leave the reading of addresses to ParseIpAddress.
 */
#include "gateway/policy/address_shapes.h"

#include "gateway/policy/client_address.h"

namespace larkpost {
namespace {

constexpr size_t kMaxHostNameLength = 253;  // RFC 1035's bound on a whole name
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxLocalPartLength = 64;  // RFC 5321's bound on a local part

char LowerAscii(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
}

}  // namespace

std::string Quoted(std::string_view text) {
    std::string out(1, '"');
    out.append(text.substr(0, kMaxQuotedLength));
    out.append(text.size() > kMaxQuotedLength ? "...\"" : "\"");
    return out;
}

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& ch : out) {
        ch = LowerAscii(ch);
    }
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsHostName(std::string_view text) {
    if (text.empty() || text.size() > kMaxHostNameLength) {
        return false;
    }
    // Bytes in the current label. Zero at a dot means a leading dot or two in a row; zero after
    // the loop means a trailing dot.
    size_t label = 0;
    for (char ch : text) {
        if (ch == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!allowed || ++label > kMaxLabelLength) {
            return false;
        }
    }
    return label != 0;
}

bool IsIPv6Address(std::string_view text) {
    IpAddress address;
    return text.find(':') != std::string_view::npos && ParseIpAddress(text, &address);
}

bool IsSameServer(std::string_view a, std::string_view b) {
    IpAddress first;
    IpAddress second;
    // Both must be addresses; an address beside a name is compared as text.
    if (ParseIpAddress(a, &first) && ParseIpAddress(b, &second)) {
        return first == second;
    }
    return EqualNoCase(a, b);
}

bool ReadWholeNumber(std::string_view text, size_t maxDigits, int64_t low, int64_t high,
                     int64_t* value) {
    // Length and digits are checked before any arithmetic: 18 digits fit in int64_t, so the loop
    // below can't overflow as long as maxDigits keeps to that. Leading zeros count as digits, so
    // "007" fails with a maxDigits of 2.
    if (text.empty() || text.size() > maxDigits ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    int64_t number = 0;
    for (const char ch : text) {
        number = number * 10 + (ch - '0');
    }
    if (number < low || number > high) {
        return false;
    }
    *value = number;
    return true;
}

bool IsPlainLocalPart(std::string_view text) {
    // RFC 5322 atext beyond letters and digits, less "%" and "!" (routing).
    static constexpr std::string_view kSpecials = "#$&'*+-/=?^_`{|}~";
    if (text.empty() || text.size() > kMaxLocalPartLength || text.front() == '.' ||
        text.back() == '.') {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '.') {
            // i is at least 1 here, because a text that starts with a dot was refused above.
            if (text[i - 1] == '.') {
                return false;
            }
            continue;
        }
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                             (ch >= '0' && ch <= '9') || kSpecials.find(ch) != kSpecials.npos;
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool SplitAddress(std::string_view address, std::string_view* local, std::string_view* domain) {
    const size_t at = address.rfind('@');
    if (at == std::string_view::npos) {
        return false;
    }
    *local = address.substr(0, at);
    *domain = address.substr(at + 1);
    return IsPlainLocalPart(*local) && IsHostName(*domain);
}

}  // namespace larkpost
