#include "gateway/shared_state/redis_send_rates.h"

#include "gateway/shared_state/shared_state_errors.h"

namespace larkpost {
namespace {

// KEYS: the buckets. ARGV[1]: the time in microseconds, "" for the server's.
// Then for each key its emission interval (the period over the count, in
// whole microseconds) and its period. A Send passes when its arrival time
// ends no later than one period ahead of now in every bucket; the answer is
// 0 then, else the microseconds until it would pass in all of them.
constexpr const char* kGcraScript = R"lua(
local now
if ARGV[1] ~= '' then
  now = tonumber(ARGV[1])
else
  local t = redis.call('TIME')
  now = tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local wait = 0
local arrivals = {}
for i, key in ipairs(KEYS) do
  local interval = tonumber(ARGV[2 * i])
  local period = tonumber(ARGV[2 * i + 1])
  local tat = tonumber(redis.call('GET', key) or '0') or 0
  if tat < now then tat = now end
  local after = tat + interval
  local over = after - now - period
  if over > wait then wait = over end
  arrivals[i] = after
end
if wait > 0 then return wait end
for i, key in ipairs(KEYS) do
  local ttl = math.floor((arrivals[i] - now + 999) / 1000) + 1
  redis.call('SET', key, string.format('%d', arrivals[i]), 'PX', ttl)
end
return 0
)lua";

}  // namespace

RedisSendRates::RedisSendRates(std::shared_ptr<RedisStore> store)
    : m_store(std::move(store)), m_script(kGcraScript) {}

bool RedisSendRates::TakeAt(const std::vector<SharedBucket>& buckets, std::optional<int64_t> nowUs,
                            int64_t* waitUs) {
    std::vector<std::string> keys;
    std::vector<std::string> args;
    args.push_back(nowUs ? std::to_string(*nowUs) : std::string());
    for (const SharedBucket& bucket : buckets) {
        const int64_t periodUs = bucket.rate.period_ms * 1000;
        keys.push_back(m_store->Prefix() + bucket.key);
        args.push_back(std::to_string(periodUs / bucket.rate.count));
        args.push_back(std::to_string(periodUs));
    }
    RedisValue reply;
    std::string error;
    if (!m_store->Eval(&m_script, keys, args, &reply, &error)) {
        return false;
    }
    if (reply.kind != RedisValue::Kind::Integer || reply.integer < 0) {
        CountSharedStateError(m_store->Name() + ": the rate script answered no wait");
        return false;
    }
    *waitUs = reply.integer;
    return true;
}

bool RedisSendRates::Take(const std::vector<SharedBucket>& buckets, int64_t* waitMs) {
    int64_t waitUs = 0;
    if (!TakeAt(buckets, std::nullopt, &waitUs)) {
        return false;
    }
    *waitMs = (waitUs + 999) / 1000;
    return true;
}

}  // namespace larkpost
