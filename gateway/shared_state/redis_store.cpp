// The pool of hiredis connections, the breaker, and scripts by SHA1.
#include "gateway/shared_state/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <chrono>

#include "gateway/shared_state/shared_state_errors.h"

namespace larkpost {
namespace {

// A steady clock, so that setting the system time neither stretches nor cuts short the breaker's
// pause.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Splits the milliseconds: 1500 becomes 1 s and 500000 us, keeping tv_usec below one million.
timeval TimevalOf(int64_t ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return tv;
}

// Copies the whole reply, nested arrays included, so that the caller can free hiredis's own at
// once. The fields are cleared first because Eval passes the same RedisValue through several
// commands.
void CopyReply(const redisReply* from, RedisValue* to) {
    to->items.clear();
    to->text.clear();
    to->integer = 0;
    switch (from->type) {
        case REDIS_REPLY_INTEGER:
            to->kind = RedisValue::Kind::Integer;
            to->integer = from->integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            to->kind = from->type == REDIS_REPLY_STRING   ? RedisValue::Kind::String
                       : from->type == REDIS_REPLY_STATUS ? RedisValue::Kind::Status
                                                          : RedisValue::Kind::Error;
            // Copied by length, since a Redis string may contain zero bytes.
            to->text.assign(from->str, from->len);
            break;
        case REDIS_REPLY_ARRAY:
            to->kind = RedisValue::Kind::Array;
            to->items.resize(from->elements);
            for (size_t i = 0; i < from->elements; ++i) {
                CopyReply(from->element[i], &to->items[i]);
            }
            break;
        default:
            to->kind = RedisValue::Kind::Nil;
            break;
    }
}

const char* DownWords(SharedStateDown down) {
    switch (down) {
        case SharedStateDown::Closed:
            return "shared-state-down closed: Sends refused with 503";
        case SharedStateDown::Open:
            return "shared-state-down open: Sends not limited";
        case SharedStateDown::Local:
            break;
    }
    return "shared-state-down local: this gateway's own buckets and spent set";
}

}  // namespace

// Owns its hiredis context: destroying a Connection closes the socket, which is how every error
// path in Acquire and Run gets rid of one.
struct RedisStore::Connection {
    redisContext* context = nullptr;
    ~Connection() {
        if (context != nullptr) {
            redisFree(context);
        }
    }
};

RedisStore::RedisStore(const SharedStateSettings& settings)
    : m_host(settings.Host()),
      m_port(settings.Port()),
      m_socketPath(settings.SocketPath()),
      m_password(settings.Password().View()),
      m_timeoutMs(settings.TimeoutMs()),
      m_prefix(settings.Prefix()),
      m_down(settings.Down()),
      m_name(settings.SocketPath().empty()
                 ? "redis://" + settings.Host() + ":" + std::to_string(settings.Port())
                 : "unix:" + settings.SocketPath()) {}

// Defined here, where Connection is a complete type, as the destruction of the idle connections
// requires.
RedisStore::~RedisStore() = default;

// Hands out the most recently released connection, or opens and authenticates a new one. The mutex
// covers only the pop, so a slow connect does not hold up other threads. The caller then owns the
// connection alone until it gives it to Release.
std::unique_ptr<RedisStore::Connection> RedisStore::Acquire(std::string* error) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Connection> connection = std::move(m_idle.back());
            m_idle.pop_back();
            return connection;
        }
    }
    auto connection = std::make_unique<Connection>();
    // The same limit applies to connecting and, through redisSetTimeout, to each later read and
    // write, AUTH included.
    const timeval tv = TimevalOf(m_timeoutMs);
    connection->context = m_socketPath.empty()
                              ? redisConnectWithTimeout(m_host.c_str(), m_port, tv)
                              : redisConnectUnixWithTimeout(m_socketPath.c_str(), tv);
    if (connection->context == nullptr) {
        *error = "cannot connect: out of memory";
        return nullptr;
    }
    // hiredis reports most connect failures through a non-null context. Its errstr is copied into
    // the error before the return frees it.
    if (connection->context->err != 0) {
        *error = std::string("cannot connect: ") + connection->context->errstr;
        return nullptr;
    }
    if (redisSetTimeout(connection->context, tv) != REDIS_OK) {
        *error = "cannot set the command timeout";
        return nullptr;
    }
    if (!m_password.empty()) {
        // Sent with explicit lengths, so spaces or other special bytes in the password cannot
        // break up the command.
        const char* argv[] = {"AUTH", m_password.data()};
        const size_t lens[] = {4, m_password.size()};
        auto* reply =
            static_cast<redisReply*>(redisCommandArgv(connection->context, 2, argv, lens));
        if (reply == nullptr) {
            *error = std::string("AUTH: ") + connection->context->errstr;
            return nullptr;
        }
        const bool ok = reply->type == REDIS_REPLY_STATUS;
        const std::string text = reply->str != nullptr ? std::string(reply->str, reply->len) : "";
        freeReplyObject(reply);
        if (!ok) {
            *error = "AUTH refused: " + text.substr(0, 200);
            return nullptr;
        }
    }
    return connection;
}

// Only a connection whose last reply was read completely may come back here. Once
// kMaxIdleRedisConnections are idle, a further one is closed.
void RedisStore::Release(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < kMaxIdleRedisConnections) {
        m_idle.push_back(std::move(connection));
    }
}

void RedisStore::DropIdle() {
    // Declared outside the locked block, so the sockets are closed after the mutex is released.
    std::vector<std::unique_ptr<Connection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_idle);
    }
}

// Makes one round trip and judges only the transport: an error reply from Redis still returns
// true, and the callers must check its kind. After a transport failure the connection is destroyed
// and not pooled, because a late reply on it would be read as the answer to the next command.
bool RedisStore::Run(const std::vector<std::string>& args, RedisValue* reply, std::string* error) {
    std::unique_ptr<Connection> connection = Acquire(error);
    if (connection == nullptr) {
        return false;
    }
    // The pointers refer to the strings in `args`, which outlive the call.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        lens.push_back(arg.size());
    }
    auto* raw = static_cast<redisReply*>(redisCommandArgv(
        connection->context, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (raw == nullptr) {
        // Timed out, hung up or answered what is no reply: the connection
        // is of no further use, and the idle ones most likely neither.
        *error = args.front() + ": " + connection->context->errstr;
        DropIdle();
        return false;
    }
    CopyReply(raw, reply);
    freeReplyObject(raw);
    Release(std::move(connection));
    return true;
}

// Lets every call through while the store counts as up. After the pause the compare-exchange picks
// one: if two threads both read 10000 at 10020, the first moves the time on by
// kRedisBreakerPauseMs, and the second finds it changed and gets false. Should that try never
// report back, another is let through one pause later.
bool RedisStore::Admit() {
    if (!m_known_down.load(std::memory_order_acquire)) {
        return true;
    }
    int64_t retryAt = m_retryAtMs.load(std::memory_order_acquire);
    const int64_t now = SteadyMs();
    // One call past the pause tries; the others keep failing at once.
    return now >= retryAt &&
           m_retryAtMs.compare_exchange_strong(retryAt, now + kRedisBreakerPauseMs);
}

// Only looks, without claiming the next try as Admit does. It turns false when the pause ends,
// even though no command has succeeded yet.
bool RedisStore::KnownDown() const {
    return m_known_down.load(std::memory_order_acquire) &&
           SteadyMs() < m_retryAtMs.load(std::memory_order_acquire);
}

void RedisStore::NoteSuccess() {
    // The load first spares each successful command a write to a shared atomic.
    if (m_known_down.load(std::memory_order_relaxed)) {
        m_known_down.store(false, std::memory_order_release);
    }
}

// Opens the breaker, or prolongs its pause, and counts the error. It returns false so that callers
// can return its result directly.
bool RedisStore::NoteFailure(const std::string& what, std::string* error) {
    // Stored before the flag: a thread that sees the flag set then also sees this time. In the
    // other order it could read an old time already past and be let through at once.
    m_retryAtMs.store(SteadyMs() + kRedisBreakerPauseMs, std::memory_order_release);
    m_known_down.store(true, std::memory_order_release);
    *error = m_name + ": " + what;
    CountSharedStateError(*error + "; " + DownWords(m_down));
    return false;
}

bool RedisStore::Command(const std::vector<std::string>& args, RedisValue* reply,
                         std::string* error) {
    if (!Admit()) {
        *error = m_name + ": held for down until the next try";
        CountSharedStateError(*error + "; " + DownWords(m_down));
        return false;
    }
    std::string what;
    if (!Run(args, reply, &what)) {
        return NoteFailure(what, error);
    }
    // An error reply opens the breaker just as a lost connection does, though the connection
    // itself went back to the pool.
    if (reply->kind == RedisValue::Kind::Error) {
        return NoteFailure(args.front() + ": " + reply->text.substr(0, 200), error);
    }
    NoteSuccess();
    return true;
}

// Runs the script by its SHA1, loading it first when no hash is known. One Admit covers up to
// three round trips, and only the final result is noted as success or failure.
bool RedisStore::Eval(RedisScript* script, const std::vector<std::string>& keys,
                      const std::vector<std::string>& args, RedisValue* reply, std::string* error) {
    if (!Admit()) {
        *error = m_name + ": held for down until the next try";
        CountSharedStateError(*error + "; " + DownWords(m_down));
        return false;
    }
    // The lock is held just to copy the hash, never during a round trip. Two threads may both find
    // it empty and both load the script; the same text gives the same hash, so either store is
    // right.
    std::string sha;
    {
        std::lock_guard lock(script->m_mutex);
        sha = script->m_sha;
    }
    std::string what;
    if (sha.empty()) {
        if (!Run({"SCRIPT", "LOAD", script->Text()}, reply, &what)) {
            return NoteFailure(what, error);
        }
        if (reply->kind != RedisValue::Kind::String) {
            return NoteFailure("SCRIPT LOAD: " + reply->text.substr(0, 200), error);
        }
        sha = reply->text;
        std::lock_guard lock(script->m_mutex);
        script->m_sha = sha;
    }
    // The key count tells Redis where KEYS end and ARGV begins: two rate buckets give EVALSHA, the
    // hash, 2, two keys and five arguments.
    std::vector<std::string> command{"EVALSHA", sha, std::to_string(keys.size())};
    command.insert(command.end(), keys.begin(), keys.end());
    command.insert(command.end(), args.begin(), args.end());
    if (!Run(command, reply, &what)) {
        return NoteFailure(what, error);
    }
    // Not a failure of the store, so the breaker is left alone. The stored hash stays valid, since
    // it depends only on the text.
    if (reply->kind == RedisValue::Kind::Error && reply->text.starts_with("NOSCRIPT")) {
        // Flushed or restarted: EVAL runs it and caches it again.
        command[0] = "EVAL";
        // EVAL takes the count, keys and arguments in the same places, so only the first two
        // elements change.
        command[1] = script->Text();
        if (!Run(command, reply, &what)) {
            return NoteFailure(what, error);
        }
    }
    // Reached by errors of either form, such as one raised while the script ran.
    if (reply->kind == RedisValue::Kind::Error) {
        return NoteFailure("EVALSHA: " + reply->text.substr(0, 200), error);
    }
    NoteSuccess();
    return true;
}

}  // namespace larkpost
