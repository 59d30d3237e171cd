// The spool's settings: the SQLite file an accepted submission is committed
// to before the visitor is answered (`spool`; unset: no spool, mail goes
// straight to the server as before), its bounds, and the retry schedule of
// its delivery. Part of the immutable policy; read by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

constexpr int64_t kDefaultSpoolMaxMessages = 100000;
constexpr int64_t kMaxSpoolMaxMessages = 100000000;
constexpr int64_t kDefaultSpoolMaxBytes = int64_t{1} << 30;  // 1 GiB of message text
constexpr int64_t kMaxSpoolMaxBytes = int64_t{1} << 40;
constexpr int64_t kDefaultSpoolRetryMs = 60 * 1000;             // 1m
constexpr int64_t kDefaultSpoolRetryMaxMs = 3600 * 1000;        // 1h
constexpr int64_t kDefaultSpoolLifetimeMs = int64_t{5} * 86400 * 1000;  // 5d
constexpr int64_t kMinSpoolRetryMs = 100;
constexpr int64_t kMaxSpoolRetryMs = int64_t{7} * 86400 * 1000;
constexpr int64_t kMaxSpoolLifetimeMs = int64_t{365} * 86400 * 1000;

class SpoolSettings {
  public:
    // spool: the database file; "" when there is no spool.
    const std::string& Path() const { return m_path; }
    bool IsOn() const { return !m_path.empty(); }
    // spool-max-messages, spool-max-bytes: past them a commit is refused.
    int64_t MaxMessages() const { return m_maxMessages; }
    int64_t MaxBytes() const { return m_maxBytes; }
    // spool-retry (the first delay after a transient failure), doubling up
    // to spool-retry-max; spool-lifetime: after it a message is failed.
    int64_t RetryMs() const { return m_retryMs; }
    int64_t RetryMaxMs() const { return m_retryMaxMs; }
    int64_t LifetimeMs() const { return m_lifetimeMs; }
    int PathLine() const { return m_pathLine; }

  private:
    friend class SpoolSettingsReader;

    std::string m_path;
    int64_t m_maxMessages = kDefaultSpoolMaxMessages;
    int64_t m_maxBytes = kDefaultSpoolMaxBytes;
    int64_t m_retryMs = kDefaultSpoolRetryMs;
    int64_t m_retryMaxMs = kDefaultSpoolRetryMaxMs;
    int64_t m_lifetimeMs = kDefaultSpoolLifetimeMs;
    int m_pathLine = 0;
    int m_maxMessagesLine = 0;
    int m_maxBytesLine = 0;
    int m_retryLine = 0;
    int m_retryMaxLine = 0;
    int m_lifetimeLine = 0;
};

// The settings above as the policy parser meets them, one call a line.
class SpoolSettingsReader {
  public:
    explicit SpoolSettingsReader(SpoolSettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "spool, spool-max-messages, spool-max-bytes, spool-retry, spool-retry-max, "
        "spool-lifetime";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line: the other settings need spool, and spool-retry
    // may not exceed spool-retry-max. False with the line and the reason.
    bool Finish(int* line, std::string* reason) const;

  private:
    SpoolSettings* m_settings;
};

}  // namespace larkpost
