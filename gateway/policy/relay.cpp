// The relay's settings: read from their policy lines, checked against each
// other once every line is read, and the password read from its file.
#include "gateway/policy/relay.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/secret_file.h"

namespace larkpost {

namespace {

constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;

// The port a text of digits names, or 0 when it names none in 1 to 65535.
int ReadPort(std::string_view digits) {
    int64_t port = 0;
    return ReadWholeNumber(digits, kMaxPortDigits, 1, kMaxPort, &port) ? static_cast<int>(port) : 0;
}

// A line number of 0 stands for a setting not read yet, so callers come here only with a nonzero
// one.
std::string AlreadySet(std::string_view name, int line) {
    return std::string(name) + " is already set on line " + std::to_string(line);
}

}  // namespace

// Keeps its own copy of the bytes. An empty secret has no array, which also spares memcpy an empty
// view's possibly null pointer.
Secret::Secret(std::string_view bytes) : m_size(bytes.size()) {
    if (m_size > 0) {
        m_bytes = new char[m_size];
        std::memcpy(m_bytes, bytes.data(), m_size);
    }
}

// Takes over the array instead of copying it, so no second copy of the bytes arises, and leaves
// `other` empty so that its destructor frees nothing.
Secret::Secret(Secret&& other) noexcept
    : m_bytes(std::exchange(other.m_bytes, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

Secret& Secret::operator=(Secret&& other) noexcept {
    // Without this test a self-move would wipe the very bytes it is meant to keep.
    if (this != &other) {
        // The old array must be wiped and freed before its pointer is overwritten, or it would
        // leak with its contents intact.
        Release();
        m_bytes = std::exchange(other.m_bytes, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Secret::~Secret() {
    Release();
}

// Wipes while pointer and size still describe the array, then frees it. Resetting both makes a
// second call harmless, as when the destructor follows a move.
void Secret::Release() {
    if (m_bytes != nullptr) {
        explicit_bzero(m_bytes, m_size);  // a plain memset before delete may be dropped
        delete[] m_bytes;
    }
    m_bytes = nullptr;
    m_size = 0;
}

// The port is left out, since Apply sets it only together with the host. A policy that says just
// "tls = none" still counts as empty.
bool RelaySettings::IsEmpty() const {
    return m_host.empty() && m_tls == RelayTls::None && m_caFile.empty() && m_authUser.empty() &&
           m_passwordFile.empty() && m_sender.empty();
}

// *host is a view into `text`, so it lives no longer than that text. Both outputs may be written
// even when the result is false. "mail.example.org:587" splits into the host and ":587", and the
// port becomes 587.
bool SplitServerAddress(std::string_view text, std::string_view* host, int* port) {
    *port = kSmtpPort;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        // "[IPv6]" or "[IPv6]:PORT": the brackets keep the address's colons apart.
        const size_t close = text.find(']');
        *host = text.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || !IsIPv6Address(*host)) {
            return false;
        }
        rest = text.substr(close + 1);
    } else {
        const size_t colon = text.find(':');
        *host = text.substr(0, colon);
        if (host->empty()) {
            return false;
        }
        // Without a colon the host is the whole text and `rest` is empty, so the default port
        // stands.
        rest = text.substr(host->size());
    }
    if (rest.empty()) {
        return true;
    }
    *port = rest.front() == ':' ? ReadPort(rest.substr(1)) : 0;
    return *port != 0;
}

// These are the same six names that Apply handles; a new setting has to be added to both.
bool RelayReader::Knows(std::string_view name) {
    return name == "server" || name == "tls" || name == "tls-ca-file" || name == "auth-user" ||
           name == "auth-password-file" || name == "sender";
}

// Each branch stores its value and line number only once the value has passed, so a refused line
// changes no setting. Lines must be numbered from 1, as 0 means not set.
bool RelayReader::Apply(int line, std::string_view name, std::string_view value,
                        std::string* reason) {
    if (name == "server") {
        if (m_serverLine != 0) {
            *reason = AlreadySet(name, m_serverLine);
            return false;
        }
        std::string_view host;
        int port = 0;
        // This has to come before SplitServerAddress, which would cut a bare address at its first
        // colon. The second test catches a full address with a port: "2001:db8:0:0:0:0:0:25:587"
        // has a group too many, but is an address without its last one.
        if (IsIPv6Address(value) || IsIPv6Address(value.substr(0, value.rfind(':')))) {
            // Bare, "2001:db8::25:587" is an address of its own: no port can be told apart.
            *reason =
                "server wants an IPv6 address in brackets, [ADDRESS] or [ADDRESS]:PORT, not " +
                Quoted(value);
            return false;
        }
        if (!SplitServerAddress(value, &host, &port) ||
            (!IsHostName(host) && !IsIPv6Address(host))) {
            *reason =
                "server wants a host name, a dotted address or [IPv6 address], with :PORT "
                "(1 to 65535) if not 25, not " +
                Quoted(value);
            return false;
        }
        // Copied, because `host` only views the caller's `value`.
        m_relay->m_host = std::string(host);
        m_relay->m_port = port;
        m_serverLine = line;
        return true;
    }
    if (name == "tls") {
        if (m_tlsLine != 0) {
            *reason = AlreadySet(name, m_tlsLine);
            return false;
        }
        if (value == "none") {
            m_relay->m_tls = RelayTls::None;
        } else if (value == "starttls") {
            m_relay->m_tls = RelayTls::StartTls;
        } else if (value == "implicit") {
            m_relay->m_tls = RelayTls::Implicit;
        } else {
            *reason = "tls wants none, starttls or implicit, not " + Quoted(value);
            return false;
        }
        m_tlsLine = line;
        return true;
    }
    if (name == "tls-ca-file") {
        if (m_relay->m_caFileLine != 0) {
            *reason = AlreadySet(name, m_relay->m_caFileLine);
            return false;
        }
        m_relay->m_caFile = std::string(value);
        m_relay->m_caFileLine = line;
        return true;
    }
    if (name == "auth-user") {
        if (m_authUserLine != 0) {
            *reason = AlreadySet(name, m_authUserLine);
            return false;
        }
        m_relay->m_authUser = std::string(value);
        m_authUserLine = line;
        return true;
    }
    if (name == "auth-password-file") {
        if (m_relay->m_passwordFileLine != 0) {
            *reason = AlreadySet(name, m_relay->m_passwordFileLine);
            return false;
        }
        m_relay->m_passwordFile = std::string(value);
        // The line is kept in the settings rather than in the reader, because LoadPassword works
        // from the settings alone.
        m_relay->m_passwordFileLine = line;
        return true;
    }
    if (name == "sender") {
        if (m_senderLine != 0) {
            *reason = AlreadySet(name, m_senderLine);
            return false;
        }
        std::string_view local;
        std::string_view domain;
        // A local part of "*" is refused even if SplitAddress accepts it, since the sender has to
        // be one address.
        if (!SplitAddress(value, &local, &domain) || local == "*") {
            *reason = "sender wants an address (noreply@example.org), not " + Quoted(value);
            return false;
        }
        m_relay->m_sender = std::string(value);
        m_senderLine = line;
        return true;
    }
    *reason = "not a relay setting: " + Quoted(name);
    return false;
}

// Call it after the last Apply: the settings may come in any order, so what one needs of another
// can be judged only here. The first conflict found ends the check, with *line at the setting that
// caused it.
bool RelayReader::Finish(int* line, std::string* reason) {
    RelaySettings& relay = *m_relay;
    // The port's default for tls is settled first, because the checks below read m_tls. A tls line
    // that was given is kept, whatever the port.
    if (m_tlsLine == 0) {
        relay.m_tls = relay.m_port == kSubmissionPort    ? RelayTls::StartTls
                      : relay.m_port == kSubmissionsPort ? RelayTls::Implicit
                                                         : RelayTls::None;
    }
    // Used only where m_tls turns out to be None, so a nonzero m_tlsLine there means that the line
    // said none. For a login on port 25 without a tls line, the reason names port 25 and how to
    // turn TLS on.
    const std::string tlsSource = m_tlsLine != 0
                                      ? "tls = none on line " + std::to_string(m_tlsLine)
                                      : "tls is none for port " + std::to_string(relay.m_port) +
                                            "; set tls = starttls or implicit";
    if (m_authUserLine != 0 && relay.m_passwordFileLine == 0) {
        *line = m_authUserLine;
        *reason = "auth-user needs auth-password-file, the file that holds its password";
        return false;
    }
    if (relay.m_passwordFileLine != 0 && m_authUserLine == 0) {
        *line = relay.m_passwordFileLine;
        *reason = "auth-password-file needs auth-user, the name it is the password of";
        return false;
    }
    // Comes before the TLS check, so a login without a server is told of the server even when TLS
    // is off too.
    if (m_authUserLine != 0 && m_serverLine == 0) {
        *line = m_authUserLine;
        *reason =
            "auth-user needs server: the login goes only to the relay the policy names, "
            "never to a server a form names";
        return false;
    }
    if (m_authUserLine != 0 && relay.m_tls == RelayTls::None) {
        *line = m_authUserLine;
        *reason = "auth-user needs TLS, as the password is never sent in clear (" + tlsSource + ")";
        return false;
    }
    if (relay.m_caFileLine != 0 && relay.m_tls == RelayTls::None) {
        *line = relay.m_caFileLine;
        *reason = "tls-ca-file has no use without TLS (" + tlsSource + ")";
        return false;
    }
    return true;
}

// Without a password file there is nothing to read, and the result is true with *line and the
// password untouched.
bool RelayReader::LoadPassword(RelaySettings* relay, int* line, std::string* reason) {
    if (relay->m_passwordFile.empty()) {
        return true;
    }
    *line = relay->m_passwordFileLine;
    return ReadSecretFile("auth-password-file", relay->m_passwordFile, kMaxPasswordBytes,
                          &relay->m_password, reason);
}

}  // namespace larkpost
