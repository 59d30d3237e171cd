// The spent set kept in the shared Redis, so that a solved challenge is
// accepted once across every gateway: each key set with SET NX PX until its
// challenge expires. While the store is away shared-state-down decides:
// local marks in this gateway's own set (`local`), closed refuses (as a full
// set: try later), open accepts. Any thread.
#pragma once

#include <memory>

#include "gateway/bot_check/spent_challenges.h"
#include "gateway/shared_state/redis_store.h"

namespace larkpost {

class RedisSpentChallenges final : public SpentChallenges {
  public:
    RedisSpentChallenges(std::shared_ptr<RedisStore> store, std::shared_ptr<SpentChallenges> local);

    SpentMark MarkSpent(std::string_view key, int64_t expiresMs, int64_t nowMs) override;
    // Redis holds any number; while it is known down, as the fallback says.
    bool HasRoom(int64_t nowMs) override;

  private:
    SpentMark Fallback(std::string_view key, int64_t expiresMs, int64_t nowMs);

    std::shared_ptr<RedisStore> m_store;
    std::shared_ptr<SpentChallenges> m_local;
};

}  // namespace larkpost
