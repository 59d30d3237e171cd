// Send buckets kept in the shared Redis with GCRA (the generic cell rate
// algorithm): one server-side script takes a Send from every bucket at
// once, or from none, on the server's own clock (TIME, in microseconds), so
// gateways with skewed clocks agree. A bucket's key holds its theoretical
// arrival time and expires when the bucket is full again. Any thread.
#pragma once

#include <memory>
#include <optional>

#include "gateway/policy/rates.h"
#include "gateway/shared_state/redis_store.h"

namespace larkpost {

class RedisSendRates final : public SharedSendRates {
  public:
    explicit RedisSendRates(std::shared_ptr<RedisStore> store);

    bool Take(const std::vector<SharedBucket>& buckets, int64_t* waitMs) override;

    // Take at `nowUs` (microseconds) in place of the server's clock, or on
    // it when nullopt; *waitUs as the script answers it.
    bool TakeAt(const std::vector<SharedBucket>& buckets, std::optional<int64_t> nowUs,
                int64_t* waitUs);

  private:
    std::shared_ptr<RedisStore> m_store;
    RedisScript m_script;
};

}  // namespace larkpost
