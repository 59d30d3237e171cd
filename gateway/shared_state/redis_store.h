// The connection to the Redis server that gateways share state through: a
// small pool of synchronous hiredis connections (each used by one thread at
// a time; a dead one dropped, the idle ones with it, and new ones made as
// needed), the connect and command timeout, AUTH with the policy's password,
// server-side scripts run by their SHA1 (loaded once, sent whole again when
// the server lost them), and a circuit breaker: once the server is known
// down, calls fail at once for a short pause, then one call tries again.
// Every failed call counts as a shared-state error. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/policy/shared_state_settings.h"

struct redisContext;

namespace larkpost {

constexpr size_t kMaxIdleRedisConnections = 16;  // more threads at once make their own
constexpr int64_t kRedisBreakerPauseMs = 1000;   // a down server is tried again after it

// One reply, copied out of hiredis's.
struct RedisValue {
    enum class Kind { Nil, Integer, String, Status, Error, Array };
    Kind kind = Kind::Nil;
    int64_t integer = 0;
    std::string text;  // a String's, a Status's or an Error's
    std::vector<RedisValue> items;
};

// A Lua script and its SHA1 once the server told it.
class RedisScript {
  public:
    explicit RedisScript(std::string text) : m_text(std::move(text)) {}
    const std::string& Text() const { return m_text; }

  private:
    friend class RedisStore;
    const std::string m_text;
    std::mutex m_mutex;
    std::string m_sha;  // "" until loaded
};

class RedisStore {
  public:
    // Reaches the store `settings` name (IsSet); connects on the first call.
    explicit RedisStore(const SharedStateSettings& settings);
    ~RedisStore();
    RedisStore(const RedisStore&) = delete;
    RedisStore& operator=(const RedisStore&) = delete;

    // Runs one command. False when the server could not be reached, did not
    // answer within the timeout, answered an error or what is no reply, or
    // the breaker is open: *error then says which (counted, and warned of).
    bool Command(const std::vector<std::string>& args, RedisValue* reply, std::string* error);

    // Runs `script` with `keys` and `args` by EVALSHA, loading it with
    // SCRIPT LOAD the first time and sending it whole with EVAL when the
    // server answers NOSCRIPT. False as Command.
    bool Eval(RedisScript* script, const std::vector<std::string>& keys,
              const std::vector<std::string>& args, RedisValue* reply, std::string* error);

    // Whether the breaker holds the server for down now (no call tried).
    bool KnownDown() const;

    const std::string& Prefix() const { return m_prefix; }
    SharedStateDown Down() const { return m_down; }
    // "redis://HOST:PORT" or "unix:PATH", for messages.
    const std::string& Name() const { return m_name; }

  private:
    struct Connection;

    // One exchange on a pooled connection, without the breaker or counting.
    bool Run(const std::vector<std::string>& args, RedisValue* reply, std::string* error);
    std::unique_ptr<Connection> Acquire(std::string* error);
    void Release(std::unique_ptr<Connection> connection);
    void DropIdle();
    // Whether this call may try the server; false while the breaker is open.
    bool Admit();
    void NoteSuccess();
    bool NoteFailure(const std::string& what, std::string* error);

    const std::string m_host;
    const int m_port;
    const std::string m_socketPath;
    const std::string m_password;  // "" for none
    const int64_t m_timeoutMs;
    const std::string m_prefix;
    const SharedStateDown m_down;
    const std::string m_name;

    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::atomic<bool> m_known_down{false};
    std::atomic<int64_t> m_retryAtMs{0};  // steady clock; while down, the next try
};

}  // namespace larkpost
