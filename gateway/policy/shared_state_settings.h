// The settings of the store that gateways share their send buckets and spent
// challenges through (shared-state, a Redis server on TCP or a Unix socket),
// its password read from a file, the timeout of each connect and command,
// the prefix of its keys, and what a Send gets while it can't be reached.
// Part of the immutable policy; unset, all state stays in the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/policy/relay.h"

namespace larkpost {

enum class SharedStateDown {
    Local,   // this gateway's own buckets and spent set
    Closed,  // refused with 503 and Retry-After, nothing sent
    Open,    // no bound: every Send passes, every solved challenge is taken
};

constexpr int64_t kDefaultSharedStateTimeoutMs = 50;  // a round trip to a local Redis is far less
constexpr int64_t kMinSharedStateTimeoutMs = 1;
constexpr int64_t kMaxSharedStateTimeoutMs = 10000;  // a request's thread waits that long at most
constexpr size_t kMaxSharedStatePrefixBytes = 64;
constexpr size_t kMaxSharedStatePasswordBytes = 512;
constexpr size_t kMaxSharedStatePathBytes = 107;  // sun_path holds 108 with its zero

class SharedStateSettings {
  public:
    // shared-state: set when either a host and port or a Unix socket's path is.
    bool IsSet() const { return !m_host.empty() || !m_socketPath.empty(); }
    const std::string& Host() const { return m_host; }  // redis://HOST:PORT; "" for a socket
    int Port() const { return m_port; }
    const std::string& SocketPath() const { return m_socketPath; }  // unix:PATH
    // shared-state-password-file and the password read from it (AUTH).
    const std::string& PasswordFile() const { return m_passwordFile; }
    const Secret& Password() const { return m_password; }
    // shared-state-timeout: the bound of a connect and of each command.
    int64_t TimeoutMs() const { return m_timeoutMs; }
    // shared-state-prefix: before every key this gateway writes.
    const std::string& Prefix() const { return m_prefix; }
    // shared-state-down: what Sends and challenges get while the store is away.
    SharedStateDown Down() const { return m_down; }

    // Whether a store made under `other` serves these settings alike.
    bool SameStore(const SharedStateSettings& other) const;

  private:
    friend class SharedStateSettingsReader;

    std::string m_host;
    int m_port = 0;
    std::string m_socketPath;
    std::string m_passwordFile;
    Secret m_password;
    int64_t m_timeoutMs = kDefaultSharedStateTimeoutMs;
    std::string m_prefix = "larkpost:";
    SharedStateDown m_down = SharedStateDown::Local;
    int m_line = 0;
    int m_passwordFileLine = 0;
    int m_otherLine = 0;  // the first shared-state-* setting other than shared-state
};

// Applies the shared-state settings from a policy file's global part.
class SharedStateSettingsReader {
  public:
    explicit SharedStateSettingsReader(SharedStateSettings* settings) : m_settings(settings) {}

    static constexpr const char* kNames =
        "shared-state, shared-state-password-file, shared-state-timeout, shared-state-prefix, "
        "shared-state-down";

    static bool Knows(std::string_view name);

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line: the settings that need shared-state have it.
    static bool Finish(const SharedStateSettings& settings, int* line, std::string* reason);

    // Reads the password file, once the whole policy parsed.
    static bool LoadSecrets(SharedStateSettings* settings, int* line, std::string* reason);

  private:
    SharedStateSettings* m_settings;
    int m_lines[5] = {};  // where each of kNames was set: each at most once
};

}  // namespace larkpost
