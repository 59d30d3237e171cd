// Bounds on how often Sends may go out: the send-rate and send-rate-total
// settings ("N/PERIOD"), the token bucket that enforces one, and the limiter
// that keeps a bucket per client (a bounded number of them, the least
// recently seen dropped first), tables of their own for forms with a rate
// of their own, and one bucket for the whole module. The rate and
// bucket functions are pure, with the clock passed in; the limiter is safe
// for any number of request threads at once (one lock, held for a few
// comparisons). With a shared store (see gateway/shared_state) the buckets
// live there, the limiter's own only while the store is away.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gateway/policy/shared_state_settings.h"

namespace larkpost {

constexpr int64_t kMaxRateCount = 1000000;       // Sends per period a setting may allow
constexpr size_t kMaxTrackedClients = 16384;     // buckets kept: 128 bytes each, 2 MiB in all
constexpr size_t kMaxTrackedFormClients = 4096;  // per form with its own rate: 512 KiB each
constexpr int64_t kMaxRetryAfterS = 86400;       // a day: the longest period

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

// A form with a send-rate of its own: its clients have buckets apart from
// the global per-client ones.
struct FormSendRate {
    std::string form;
    SendRate perClient;
};

// One bucket a Send takes from in a shared store: its key under the store's
// prefix and its rate.
struct SharedBucket {
    std::string key;
    SendRate rate;
};

// Buckets that many gateways keep together. Any thread.
class SharedSendRates {
  public:
    virtual ~SharedSendRates() = default;

    // Takes one Send from each of `buckets` at once, or from none when one
    // of them is empty: *waitMs then holds the milliseconds until all of
    // them hold one, else 0. False when the store could not answer (counted
    // as a shared-state error): nothing was taken.
    virtual bool Take(const std::vector<SharedBucket>& buckets, int64_t* waitMs) = 0;
};

// Take's answer when the shared store can't be reached and shared-state-down
// is closed: refuse the Send with 503.
constexpr int64_t kSharedStateUnavailable = -1;

class SendRateLimiter {
  public:
    // Either rate may be unset; with both unset and no form rate every Send
    // passes. Each of `formRates` keeps up to `maxFormClients` buckets.
    SendRateLimiter(SendRate perClient, SendRate total, size_t maxClients = kMaxTrackedClients,
                    std::vector<FormSendRate> formRates = {},
                    size_t maxFormClients = kMaxTrackedFormClients);
    SendRateLimiter(const SendRateLimiter&) = delete;
    SendRateLimiter& operator=(const SendRateLimiter&) = delete;

    // Takes one Send from the bucket of `clientKey` (see ClientRateKey) in
    // the table of `form` when it has a rate of its own, else in the global
    // one, and from the total's; or from none. 0 when the Send may go,
    // otherwise the seconds (at least 1) until the buckets would let it.
    // With a shared store (UseSharedStore) the buckets are the store's;
    // while it is away `down` decides: local, this limiter's own buckets;
    // open, 0; closed, kSharedStateUnavailable.
    int64_t Take(std::string_view clientKey, int64_t now_ms, std::string_view form = {});

    // Keeps the buckets in `shared` from now on (before the first Take).
    void UseSharedStore(std::shared_ptr<SharedSendRates> shared, SharedStateDown down);

    // The clients with a bucket in the global table, or in `form`'s own.
    size_t TrackedClients(std::string_view form = {}) const;

  private:
    struct Client {
        std::string key;
        TokenBucket bucket;
    };

    // One rate's buckets, a bounded number of clients, the least recently
    // seen dropped first.
    struct ClientTable {
        SendRate rate;
        size_t maxClients = 1;
        std::list<Client> recent;  // most recently seen first
        std::unordered_map<std::string_view, std::list<Client>::iterator> byKey;  // keys in recent
    };

    static TokenBucket* ClientBucket(ClientTable* table, std::string_view key, int64_t now_ms);
    ClientTable* TableOf(std::string_view form);
    const ClientTable* TableOf(std::string_view form) const;

    int64_t TakeLocal(std::string_view clientKey, int64_t now_ms, std::string_view form);
    // Takes from the shared store's buckets; false when it could not answer.
    bool TakeShared(std::string_view clientKey, std::string_view form, int64_t* waitS);

    const SendRate m_total;
    std::shared_ptr<SharedSendRates> m_shared;  // null: this limiter's buckets only
    SharedStateDown m_down = SharedStateDown::Local;

    mutable std::mutex m_mutex;
    TokenBucket m_totalBucket;
    ClientTable m_global;
    std::unordered_map<std::string, ClientTable> m_forms;  // its keys fixed when made
};

}  // namespace larkpost
