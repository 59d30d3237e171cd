/*
 * Picks the name sent in HELO by trying sources in order of preference. HeloNameFor gathers the
 * inputs, the socket's local address among them, and ChooseHeloName decides without touching the
 * socket, calling AddressLiteral only when neither name can be used. A failed address lookup or an
 * unsupported family ends in the fixed name, so the result is not empty.
 */
#include "smtp/helo_name.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "message/host_name.h"

namespace larkpost {
namespace {

constexpr const char* kNoNameAtAll = "localhost";  // no name and no local address

bool IsCommandSafeName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char ch : name) {
        // As a signed char, bytes from 0x80 up would be negative and count as control bytes;
        // unsigned, they pass.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte <= ' ' || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace {

// "[" prefix text "]", appended piece by piece (g++ 12 at -O2 warns wrongly
// about "literal" + std::string).
std::string Bracketed(const char* prefix, const char* text) {
    std::string literal("[");
    literal.append(prefix).append(text).push_back(']');
    return literal;
}

}  // namespace

std::string AddressLiteral(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return Bracketed("", text);
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return Bracketed("", text);
        }
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return Bracketed("IPv6:", text);
    }
    return {};
}

std::string ChooseHeloName(std::string_view configured, std::string_view localName,
                           const sockaddr_storage* local) {
    if (IsCommandSafeName(configured)) {
        return std::string(configured);
    }
    if (!localName.empty()) {
        return std::string(localName);
    }
    std::string literal = local != nullptr ? AddressLiteral(*local) : std::string();
    return literal.empty() ? std::string(kNoNameAtAll) : literal;
}

CString HeloNameFor(const CString& configured, SOCKET connected) {
    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    socklen_t length = sizeof local;
    // The socket must be connected by now: before that, its local address may still be the
    // unspecified one.
    const bool known = getsockname(connected, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    return CString(
        ChooseHeloName(configured.View(), LocalFullyQualifiedName(), known ? &local : nullptr));
}

}  // namespace larkpost
