// Bounds on how often Sends may go out: the send-rate and send-rate-total
// settings ("N/PERIOD"), the token bucket that enforces one, and the limiter
// that keeps a bucket per client (a bounded number of them, the least
// recently seen dropped first) and one for the whole module. The rate and
// bucket functions are pure, with the clock passed in; the limiter is safe
// for any number of request threads at once (one lock, held for a few
// comparisons).
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace larkpost {

constexpr int64_t kMaxRateCount = 1000000;    // Sends per period a setting may allow
constexpr size_t kMaxTrackedClients = 16384;  // buckets kept: 128 bytes each, 2 MiB in all
constexpr int64_t kMaxRetryAfterS = 86400;    // a day: the longest period

// `count` Sends per `period_ms`, `count` of them at once; count 0: no bound.
struct SendRate {
    int64_t count = 0;
    int64_t period_ms = 0;

    bool IsSet() const { return count > 0; }
    bool operator==(const SendRate&) const = default;
};

// Parses "N/second", "N/minute", "N/hour" or "N/day" with N from 1 to
// kMaxRateCount. False with the reason in words otherwise.
bool ParseSendRate(std::string_view text, SendRate* rate, std::string* reason);

// A token bucket, in units where one Send is `period_ms` and each
// millisecond adds `count`: exact integer arithmetic. Full when it is
// count * period_ms.
struct TokenBucket {
    int64_t level = 0;
    int64_t stamp_ms = 0;  // when `level` was last brought up to date
};

// A bucket holding a full burst at `now_ms`.
TokenBucket FullBucket(const SendRate& rate, int64_t now_ms);

// Brings `bucket` up to `now_ms` (a clock that went back adds nothing) and
// returns how many milliseconds until it holds one Send: 0 when it does now.
int64_t RefillBucket(const SendRate& rate, TokenBucket* bucket, int64_t now_ms);

// Takes one Send from a bucket that RefillBucket found holding one.
void TakeFromBucket(const SendRate& rate, TokenBucket* bucket);

class SendRateLimiter {
  public:
    // Either rate may be unset; with both unset every Send passes.
    SendRateLimiter(SendRate perClient, SendRate total, size_t maxClients = kMaxTrackedClients);
    SendRateLimiter(const SendRateLimiter&) = delete;
    SendRateLimiter& operator=(const SendRateLimiter&) = delete;

    // Takes one Send from the bucket of `clientKey` (see ClientRateKey) and
    // from the total's, or from neither. 0 when the Send may go, otherwise
    // the seconds (at least 1) until both buckets would let it.
    int64_t Take(std::string_view clientKey, int64_t now_ms);

    size_t TrackedClients() const;

  private:
    struct Client {
        std::string key;
        TokenBucket bucket;
    };

    TokenBucket* ClientBucket(std::string_view key, int64_t now_ms);

    const SendRate m_perClient;
    const SendRate m_total;
    const size_t m_maxClients;

    mutable std::mutex m_mutex;
    TokenBucket m_totalBucket;
    std::list<Client> m_recent;  // most recently seen first
    std::unordered_map<std::string_view, std::list<Client>::iterator> m_byKey;  // keys in m_recent
};

}  // namespace larkpost
