// The challenges already solved and accepted, so that each is accepted once:
// the interface the ALTCHA verifier marks them through, and the bounded set
// in this process's memory. A key is kept until its challenge expires, as a
// replay after that is refused as expired; past the bound new keys are
// refused, never old ones forgotten. Thread-safe: any number of request
// threads mark keys at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace larkpost {

constexpr size_t kDefaultMaxSpentChallenges = 100000;  // ~15 MiB of keys at most

enum class SpentMark {
    Marked,        // not spent before: the challenge is accepted now
    AlreadySpent,  // a replay
    Full,          // the set holds its bound of unexpired keys: refused, try later
};

class SpentChallenges {
  public:
    virtual ~SpentChallenges() = default;

    // Marks `key` spent until `expiresMs` (milliseconds since the epoch), at
    // time `nowMs`. Atomic: of two threads marking one key, one gets Marked.
    virtual SpentMark MarkSpent(std::string_view key, int64_t expiresMs, int64_t nowMs) = 0;

    // Whether a key could be marked at `nowMs`: false while the set holds its
    // bound, so that no challenge is issued whose solution would be refused.
    virtual bool HasRoom(int64_t nowMs) = 0;
};

class MemorySpentChallenges final : public SpentChallenges {
  public:
    explicit MemorySpentChallenges(size_t maxKeys = kDefaultMaxSpentChallenges)
        : m_maxKeys(maxKeys) {}
    MemorySpentChallenges(const MemorySpentChallenges&) = delete;
    MemorySpentChallenges& operator=(const MemorySpentChallenges&) = delete;

    SpentMark MarkSpent(std::string_view key, int64_t expiresMs, int64_t nowMs) override;
    bool HasRoom(int64_t nowMs) override;

    // The keys held now (expired ones may linger until the next mark).
    size_t Size() const;

  private:
    // Drops the keys whose challenge expired before `nowMs`. Holds m_mutex.
    void DropExpired(int64_t nowMs);

    const size_t m_maxKeys;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, int64_t> m_keys;  // key -> its expiry
    std::multimap<int64_t, std::string> m_byExpiry;   // the same keys, soonest expiry first
};

}  // namespace larkpost
