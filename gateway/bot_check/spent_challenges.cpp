/*
 * Keeps accepted keys in two containers that change together under one mutex: a hash map that
 * finds a replay, and a multimap by expiry whose front holds the next key to drop. Marking and
 * asking for room both drop expired keys first, so these don't count against the bound.
 */
#include "gateway/bot_check/spent_challenges.h"

namespace larkpost {

SpentMark MemorySpentChallenges::MarkSpent(std::string_view key, int64_t expiresMs, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpired(nowMs);
    std::string owned(key);
    // Looked up before the bound, so a replay is reported as one even when the set is full.
    if (m_keys.count(owned) != 0) {
        return SpentMark::AlreadySpent;
    }
    if (m_keys.size() >= m_maxKeys) {
        return SpentMark::Full;
    }
    m_keys.emplace(owned, expiresMs);
    m_byExpiry.emplace(expiresMs, std::move(owned));
    return SpentMark::Marked;
}

bool MemorySpentChallenges::HasRoom(int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpired(nowMs);
    return m_keys.size() < m_maxKeys;
}

size_t MemorySpentChallenges::Size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.size();
}

void MemorySpentChallenges::DropExpired(int64_t nowMs) {
    // A key whose expiry equals nowMs is still kept.
    while (!m_byExpiry.empty() && m_byExpiry.begin()->first < nowMs) {
        m_keys.erase(m_byExpiry.begin()->second);
        m_byExpiry.erase(m_byExpiry.begin());
    }
}

}  // namespace larkpost
