// The shared-state settings: the store's address, its password file, its
// timeout, the keys' prefix and the behaviour while it is away.
#include "gateway/policy/shared_state_settings.h"

#include <iterator>

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/secret_file.h"

namespace larkpost {
namespace {

constexpr size_t kMaxPortDigits = 5;

// A prefix of printable ASCII without blanks: it shows as is in redis-cli.
bool IsPrefixShape(std::string_view text) {
    if (text.empty() || text.size() > kMaxSharedStatePrefixBytes) {
        return false;
    }
    for (const char ch : text) {
        // Where char is signed, bytes above 127 are negative and fail the first test; where it is
        // unsigned, they fail the second.
        if (ch <= ' ' || ch > '~') {
            return false;
        }
    }
    return true;
}

// "redis://HOST:PORT" (HOST a name, a dotted address or [an IPv6 one]) or
// "unix:PATH" (an absolute path).
bool ParseAddress(std::string_view value, std::string* host, int* port, std::string* path) {
    // The outputs are written only once the whole value has passed, so a refused value leaves the
    // settings as they were. Each form also clears what belongs to the other, so host and socket
    // path are never both set.
    if (value.starts_with("unix:")) {
        const std::string_view socket = value.substr(5);
        if (socket.empty() || socket.front() != '/' || socket.size() > kMaxSharedStatePathBytes) {
            return false;
        }
        *path = std::string(socket);
        host->clear();
        *port = 0;
        return true;
    }
    if (!value.starts_with("redis://")) {
        return false;
    }
    std::string_view rest = value.substr(8);
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    // The last colon parts host and port, which keeps an IPv6 address whole: "[::1]:6379" gives
    // the name "[::1]" and the port 6379. A colon at position 0 is refused, so `name` has at least
    // one character when front() is called below.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string_view name = rest.substr(0, colon);
    int64_t number = 0;
    if (!ReadWholeNumber(rest.substr(colon + 1), kMaxPortDigits, 1, 65535, &number)) {
        return false;
    }
    if (name.front() == '[') {
        // Three characters is the least that holds anything between the brackets, so "[]" is
        // refused.
        if (name.size() < 3 || name.back() != ']') {
            return false;
        }
        name = name.substr(1, name.size() - 2);
    }
    for (const char ch : name) {
        const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                          (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == ':';
        if (!fits) {
            return false;
        }
    }
    *host = std::string(name);
    *port = static_cast<int>(number);
    path->clear();
    return true;
}

}  // namespace

// The passwords are compared by their bytes, not by the file they came from, so both sides need
// LoadSecrets to have run first. The password file's path and the line numbers are left out:
// moving a setting to another line, or the same password to another file, still counts as the same
// store.
bool SharedStateSettings::SameStore(const SharedStateSettings& other) const {
    return m_host == other.m_host && m_port == other.m_port && m_socketPath == other.m_socketPath &&
           m_password.View() == other.m_password.View() && m_timeoutMs == other.m_timeoutMs &&
           m_prefix == other.m_prefix && m_down == other.m_down;
}

// Apply relies on this check: a name that none of its branches matches is read there as
// shared-state-down, so only names accepted here may be passed on. A new setting must be added
// here, in kNames and in kOnce.
bool SharedStateSettingsReader::Knows(std::string_view name) {
    return name == "shared-state" || name == "shared-state-password-file" ||
           name == "shared-state-timeout" || name == "shared-state-prefix" ||
           name == "shared-state-down";
}

bool SharedStateSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                      std::string* reason) {
    SharedStateSettings& s = *m_settings;
    // The position in this list is the index into m_lines, so the two must keep the same length.
    constexpr std::string_view kOnce[] = {"shared-state", "shared-state-password-file",
                                          "shared-state-timeout", "shared-state-prefix",
                                          "shared-state-down"};
    for (size_t i = 0; i < std::size(kOnce); ++i) {
        if (name == kOnce[i]) {
            if (m_lines[i] != 0) {
                *reason =
                    std::string(name) + " is already set on line " + std::to_string(m_lines[i]);
                return false;
            }
            m_lines[i] = line;
        }
    }
    if (name == "shared-state") {
        if (!ParseAddress(value, &s.m_host, &s.m_port, &s.m_socketPath)) {
            *reason = "shared-state wants redis://HOST:PORT or unix:/PATH, not \"" +
                      std::string(value.substr(0, 80)) + "\"";
            return false;
        }
        s.m_line = line;
        return true;
    }
    // Reached only by settings other than shared-state, whose branch returns either way. The first
    // such line is kept for Finish to blame.
    if (s.m_otherLine == 0) {
        s.m_otherLine = line;
    }
    if (name == "shared-state-password-file") {
        // An empty path must not be stored: LoadSecrets takes it to mean that no password file was
        // set, and would go on without a password.
        if (value.empty()) {
            *reason = "shared-state-password-file wants a file's path";
            return false;
        }
        s.m_passwordFile = std::string(value);
        s.m_passwordFileLine = line;
        return true;
    }
    if (name == "shared-state-timeout") {
        if (!ParseDuration(value, kMinSharedStateTimeoutMs, kMaxSharedStateTimeoutMs,
                           &s.m_timeoutMs)) {
            *reason = "shared-state-timeout wants a duration (500ms, 30s, 5m, 1h, 5d) from " +
                      std::to_string(kMinSharedStateTimeoutMs) + "ms to " +
                      std::to_string(kMaxSharedStateTimeoutMs / 1000) + "s, not \"" +
                      std::string(value.substr(0, 40)) + "\"";
            return false;
        }
        return true;
    }
    if (name == "shared-state-prefix") {
        if (!IsPrefixShape(value)) {
            *reason = "shared-state-prefix wants 1 to " +
                      std::to_string(kMaxSharedStatePrefixBytes) +
                      " printable characters without blanks";
            return false;
        }
        s.m_prefix = std::string(value);
        return true;
    }
    // shared-state-down
    if (value == "local") {
        s.m_down = SharedStateDown::Local;
    } else if (value == "closed") {
        s.m_down = SharedStateDown::Closed;
    } else if (value == "open") {
        s.m_down = SharedStateDown::Open;
    } else {
        *reason = "shared-state-down wants local, closed or open, not \"" +
                  std::string(value.substr(0, 40)) + "\"";
        return false;
    }
    return true;
}

bool SharedStateSettingsReader::Finish(const SharedStateSettings& settings, int* line,
                                       std::string* reason) {
    if (settings.m_otherLine != 0 && !settings.IsSet()) {
        *line = settings.m_otherLine;
        *reason = "the shared-state-* settings need shared-state (redis://HOST:PORT or unix:/PATH)";
        return false;
    }
    return true;
}

bool SharedStateSettingsReader::LoadSecrets(SharedStateSettings* settings, int* line,
                                            std::string* reason) {
    // No password file is a success: the password stays empty, and *line and *reason are left
    // alone.
    if (settings->m_passwordFile.empty()) {
        return true;
    }
    *line = settings->m_passwordFileLine;
    // The caller gets the setting's line in *line even on success, so only the returned value
    // tells whether reading failed.
    return ReadSecretFile("shared-state-password-file", settings->m_passwordFile,
                          kMaxSharedStatePasswordBytes, &settings->m_password, reason);
}

}  // namespace larkpost
