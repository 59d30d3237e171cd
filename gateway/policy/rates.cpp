// Send rates and their token buckets: the setting's text, the bucket's
// refill, and the per-client table with its bound.
#include "gateway/policy/rates.h"

#include <algorithm>

#include "gateway/policy/address_shapes.h"

namespace larkpost {
namespace {

// The text after the slash is compared with these names exactly, so "10/minute" matches while
// "10/minutes" and "10/Minute" do not.
struct Period {
    std::string_view name;
    int64_t ms;
};

constexpr Period kPeriods[] = {
    {"second", 1000},
    {"minute", 60 * 1000},
    {"hour", 60 * 60 * 1000},
    {"day", 24 * 60 * 60 * 1000},
};

constexpr size_t kMaxCountDigits = 7;  // kMaxRateCount has seven

// A client key (bytes of an address) in hex: a shared store's keys stay text.
std::string HexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // Plain char may be signed: without the cast a byte of 0x80 or above could turn negative
        // and index in front of kDigits. The byte 0xc0 comes out as "c0".
        const auto byte = static_cast<unsigned char>(ch);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Rounds up, so a client that waits as told does not come back too early: 1 ms gives 1, 1001 ms
// gives 2. The clamp keeps the answer from 1 to kMaxRetryAfterS.
int64_t SecondsFor(int64_t ms) {
    return std::clamp<int64_t>((ms + 999) / 1000, 1, kMaxRetryAfterS);
}

}  // namespace

// The reason is written first, so each failing return below leaves it in place; only success
// clears it. *rate stays untouched on failure.
bool ParseSendRate(std::string_view text, SendRate* rate, std::string* reason) {
    *reason = "wants N/second, N/minute, N/hour or N/day with N from 1 to " +
              std::to_string(kMaxRateCount) + ", not \"" + std::string(text.substr(0, 60)) + "\"";
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string_view digits = text.substr(0, slash);
    const std::string_view period = text.substr(slash + 1);
    int64_t count = 0;
    if (!ReadWholeNumber(digits, kMaxCountDigits, 1, kMaxRateCount, &count)) {
        return false;
    }
    for (const Period& known : kPeriods) {
        // The period is all that follows the first slash: "10/minute/2" leaves "minute/2", which
        // matches nothing.
        if (period == known.name) {
            *rate = SendRate{count, known.ms};
            reason->clear();
            return true;
        }
    }
    return false;
}

// For 10/minute a full bucket is 10 * 60000 = 600000 units, and one Send costs 60000. The largest
// setting, 1000000/day, needs 8.64e13, far within int64_t.
TokenBucket FullBucket(const SendRate& rate, int64_t now_ms) {
    return TokenBucket{rate.count * rate.period_ms, now_ms};
}

// The rate must be set, as the last line divides by its count. At 10/minute an empty bucket gains
// 30000 units in 3000 ms; the 30000 still missing take another 3000 ms.
int64_t RefillBucket(const SendRate& rate, TokenBucket* bucket, int64_t now_ms) {
    const int64_t full = rate.count * rate.period_ms;
    // When the clock goes back the stamp stays where it was, so the same stretch of time is never
    // credited twice.
    if (now_ms > bucket->stamp_ms) {
        // A whole period fills any bucket: capping it keeps the product small.
        const int64_t elapsed = std::min(now_ms - bucket->stamp_ms, rate.period_ms);
        bucket->level = std::min(full, bucket->level + elapsed * rate.count);
        bucket->stamp_ms = now_ms;
    }
    const int64_t missing = rate.period_ms - bucket->level;
    // Rounded up, or the wait would end just short of one Send: an empty 7/second bucket lacks
    // 1000 units, which is 143 ms, not 142.
    return missing <= 0 ? 0 : (missing + rate.count - 1) / rate.count;
}

// Does no check of its own. TakeLocal calls it under the same lock as the RefillBucket that
// returned 0, which keeps the level from going below zero.
void TakeFromBucket(const SendRate& rate, TokenBucket* bucket) {
    bucket->level -= rate.period_ms;
}

SendRateLimiter::SendRateLimiter(SendRate perClient, SendRate total, size_t maxClients,
                                 std::vector<FormSendRate> formRates, size_t maxFormClients)
    : m_total(total), m_totalBucket(FullBucket(total, 0)) {
    m_global.rate = perClient;
    // At least 1, because ClientBucket drops the last entry of a table that has reached its bound,
    // and with a bound of 0 that list could be empty.
    m_global.maxClients = std::max<size_t>(maxClients, 1);
    for (FormSendRate& form : formRates) {
        // If two entries name one form they share a table, and the later rate stands.
        ClientTable& table = m_forms[std::move(form.form)];
        table.rate = form.perClient;
        table.maxClients = std::max<size_t>(maxFormClients, 1);
    }
}

// Finds or makes the client's bucket and moves it to the front of `recent`. The pointer holds only
// until that client is dropped, so it is used under the caller's lock.
TokenBucket* SendRateLimiter::ClientBucket(ClientTable* table, std::string_view key,
                                           int64_t now_ms) {
    if (auto found = table->byKey.find(key); found != table->byKey.end()) {
        // splice moves the node without copying it, so the iterator and the key view held in byKey
        // stay valid.
        table->recent.splice(table->recent.begin(), table->recent, found->second);
        return &found->second->bucket;
    }
    if (table->recent.size() >= table->maxClients) {
        // The least recently seen client; its bucket has most likely refilled,
        // so forgetting it loses little.
        table->byKey.erase(table->recent.back().key);
        table->recent.pop_back();
    }
    table->recent.push_front(Client{std::string(key), FullBucket(table->rate, now_ms)});
    // The map's key must view the string in the new node, not `key`, whose bytes belong to the
    // caller.
    table->byKey.emplace(table->recent.front().key, table->recent.begin());
    return &table->recent.front().bucket;
}

// Needs no lock for the lookup, as m_forms gets no new entries after the constructor. A form that
// is not in it falls back to the global table.
SendRateLimiter::ClientTable* SendRateLimiter::TableOf(std::string_view form) {
    if (!form.empty()) {
        if (auto found = m_forms.find(std::string(form)); found != m_forms.end()) {
            return &found->second;
        }
    }
    return &m_global;
}

const SendRateLimiter::ClientTable* SendRateLimiter::TableOf(std::string_view form) const {
    if (!form.empty()) {
        if (auto found = m_forms.find(std::string(form)); found != m_forms.end()) {
            return &found->second;
        }
    }
    return &m_global;
}

void SendRateLimiter::UseSharedStore(std::shared_ptr<SharedSendRates> shared,
                                     SharedStateDown down) {
    // Take reads both members without m_mutex, so they must be in place before other threads call
    // it.
    m_shared = std::move(shared);
    m_down = down;
}

bool SendRateLimiter::TakeShared(std::string_view clientKey, std::string_view form,
                                 int64_t* waitS) {
    // The rate is part of each key, so that a changed rate starts afresh as
    // this limiter's own buckets do.
    std::vector<SharedBucket> buckets;
    const ClientTable* table = TableOf(form);
    if (table->rate.IsSet()) {
        const bool own = table != &m_global;
        // A client c0000201 at 10/minute gets "rate:10/60000::c0000201" in the global table and
        // "rate:10/60000:contact:c0000201" for a form "contact" with its own rate.
        buckets.push_back({"rate:" + std::to_string(table->rate.count) + "/" +
                               std::to_string(table->rate.period_ms) + ":" +
                               (own ? std::string(form) : std::string()) + ":" + HexOf(clientKey),
                           table->rate});
    }
    if (m_total.IsSet()) {
        buckets.push_back({"rate-total:" + std::to_string(m_total.count) + "/" +
                               std::to_string(m_total.period_ms),
                           m_total});
    }
    if (buckets.empty()) {
        *waitS = 0;
        return true;
    }
    int64_t waitMs = 0;
    if (!m_shared->Take(buckets, &waitMs)) {
        return false;
    }
    *waitS = waitMs > 0 ? SecondsFor(waitMs) : 0;
    return true;
}

int64_t SendRateLimiter::Take(std::string_view clientKey, int64_t now_ms, std::string_view form) {
    if (m_shared != nullptr) {
        int64_t waitS = 0;
        if (TakeShared(clientKey, form, &waitS)) {
            return waitS;
        }
        // Only Local falls through to the limiter's own buckets. Those did not count the Sends
        // that the store answered for.
        if (m_down == SharedStateDown::Open) {
            return 0;
        }
        if (m_down == SharedStateDown::Closed) {
            return kSharedStateUnavailable;
        }
    }
    return TakeLocal(clientKey, now_ms, form);
}

int64_t SendRateLimiter::TakeLocal(std::string_view clientKey, int64_t now_ms,
                                   std::string_view form) {
    std::lock_guard lock(m_mutex);
    ClientTable* table = TableOf(form);
    // The client's bucket is made or moved to the front even if the Send is then refused.
    TokenBucket* client = table->rate.IsSet() ? ClientBucket(table, clientKey, now_ms) : nullptr;
    const int64_t clientWait = client ? RefillBucket(table->rate, client, now_ms) : 0;
    const int64_t totalWait = m_total.IsSet() ? RefillBucket(m_total, &m_totalBucket, now_ms) : 0;
    // Both buckets are refilled before either is charged, so a refused Send costs nothing in
    // either. Waits of 3000 ms and 500 ms give 3 seconds.
    if (clientWait > 0 || totalWait > 0) {
        return SecondsFor(std::max(clientWait, totalWait));
    }
    if (client != nullptr) {
        TakeFromBucket(table->rate, client);
    }
    if (m_total.IsSet()) {
        TakeFromBucket(m_total, &m_totalBucket);
    }
    return 0;
}

size_t SendRateLimiter::TrackedClients(std::string_view form) const {
    std::lock_guard lock(m_mutex);
    return TableOf(form)->recent.size();
}

}  // namespace larkpost
