/*
 * Marks challenges as spent in Redis and turns to the configured fallback when the store gives no
 * usable answer. MarkSpent asks Redis first on every call, while HasRoom only consults the breaker
 * and sends nothing.
 */
#include "gateway/shared_state/redis_spent_challenges.h"

#include <algorithm>

namespace larkpost {

RedisSpentChallenges::RedisSpentChallenges(std::shared_ptr<RedisStore> store,
                                           std::shared_ptr<SpentChallenges> local)
    : m_store(std::move(store)), m_local(std::move(local)) {}

// Only the local setting reaches this gateway's own set; closed and open answer without recording
// the key.
SpentMark RedisSpentChallenges::Fallback(std::string_view key, int64_t expiresMs, int64_t nowMs) {
    switch (m_store->Down()) {
        case SharedStateDown::Closed:
            return SpentMark::Full;
        case SharedStateDown::Open:
            return SpentMark::Marked;
        case SharedStateDown::Local:
            break;
    }
    return m_local->MarkSpent(key, expiresMs, nowMs);
}

SpentMark RedisSpentChallenges::MarkSpent(std::string_view key, int64_t expiresMs, int64_t nowMs) {
    // Kept a moment past its expiry: a replay then is refused as expired.
    const int64_t ttlMs = std::max<int64_t>(expiresMs - nowMs, 0) + 1000;
    RedisValue reply;
    std::string error;
    // NX makes test and mark one atomic step, so of two gateways posting the same key just one
    // gets Marked. With 60000 ms left PX is 61000; an expired key still gets 1000, as Redis
    // rejects a PX of 0.
    if (!m_store->Command({"SET", m_store->Prefix() + "spent:" + std::string(key), "1", "NX", "PX",
                           std::to_string(ttlMs)},
                          &reply, &error)) {
        return Fallback(key, expiresMs, nowMs);
    }
    if (reply.kind == RedisValue::Kind::Status) {
        return SpentMark::Marked;
    }
    if (reply.kind == RedisValue::Kind::Nil) {
        return SpentMark::AlreadySpent;
    }
    // Neither OK nor nil: treated like an absent store.
    return Fallback(key, expiresMs, nowMs);
}

bool RedisSpentChallenges::HasRoom(int64_t nowMs) {
    if (!m_store->KnownDown()) {
        return true;
    }
    switch (m_store->Down()) {
        case SharedStateDown::Closed:
            return false;
        case SharedStateDown::Open:
            return true;
        case SharedStateDown::Local:
            break;
    }
    return m_local->HasRoom(nowMs);
}

}  // namespace larkpost
