// The state gateways share through a real redis-server started here: the
// settings, the GCRA script against a table of arrival times, the limiter
// and the spent set through it, and what happens when the server is paused,
// killed, flushed of its scripts, wants another password or is no Redis.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "gateway/policy/operator_policy.h"
#include "gateway/shared_state/redis_send_rates.h"
#include "gateway/shared_state/redis_spent_challenges.h"
#include "gateway/shared_state/shared_state_errors.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/gateway/shared_state/redis_server.h"

namespace larkpost {
namespace {

using testing::RedisServer;

constexpr auto kAnswerBound = std::chrono::seconds(2);  // a 50 ms timeout, with room for load

OperatorPolicy PolicyOf(const std::string& text) {
    OperatorPolicy policy;
    PolicyError error;
    EXPECT_TRUE(ParseOperatorPolicy("allow-recipient = a@example.org\n" + text, &policy, &error))
        << error.reason;
    return policy;
}

std::shared_ptr<RedisStore> StoreFor(const RedisServer& server, const std::string& more = "") {
    const OperatorPolicy policy = PolicyOf("shared-state = " + server.Address() + "\n" + more);
    return std::make_shared<RedisStore>(policy.SharedState());
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

#define START_REDIS(server)                         \
    do {                                            \
        if (!(server).Started()) {                  \
            LARKPOST_CANNOT_RUN((server).Reason()); \
            return;                                 \
        }                                           \
    } while (0)

TEST(SharedStateSettings, AcceptedAndRefusedLines) {
    const OperatorPolicy none = PolicyOf("");
    EXPECT_FALSE(none.SharedState().IsSet());
    EXPECT_EQ(none.SharedState().TimeoutMs(), 50);
    EXPECT_EQ(none.SharedState().Prefix(), "larkpost:");
    EXPECT_EQ(none.SharedState().Down(), SharedStateDown::Local);

    const OperatorPolicy tcp = PolicyOf(
        "shared-state = redis://10.0.0.5:6380\nshared-state-timeout = 200ms\n"
        "shared-state-prefix = site-a:\nshared-state-down = closed\n");
    EXPECT_EQ(tcp.SharedState().Host(), "10.0.0.5");
    EXPECT_EQ(tcp.SharedState().Port(), 6380);
    EXPECT_EQ(tcp.SharedState().TimeoutMs(), 200);
    EXPECT_EQ(tcp.SharedState().Prefix(), "site-a:");
    EXPECT_EQ(tcp.SharedState().Down(), SharedStateDown::Closed);
    const OperatorPolicy v6 = PolicyOf("shared-state = redis://[::1]:6379\n");
    EXPECT_EQ(v6.SharedState().Host(), "::1");
    const OperatorPolicy socket = PolicyOf("shared-state = unix:/run/redis/redis.sock\n");
    EXPECT_EQ(socket.SharedState().SocketPath(), "/run/redis/redis.sock");
    EXPECT_TRUE(socket.SharedState().IsSet());

    struct Case {
        const char* text;
        const char* reason;
    };
    const Case rows[] = {
        {"shared-state = localhost:6379\n", "shared-state wants redis://HOST:PORT"},
        {"shared-state = redis://localhost\n", "shared-state wants redis://HOST:PORT"},
        {"shared-state = redis://localhost:70000\n", "shared-state wants redis://HOST:PORT"},
        {"shared-state = unix:relative.sock\n", "shared-state wants redis://HOST:PORT"},
        {"shared-state = redis://a:1\nshared-state-timeout = 0ms\n",
         "shared-state-timeout wants a duration"},
        {"shared-state = redis://a:1\nshared-state-timeout = 11s\n",
         "shared-state-timeout wants a duration"},
        {"shared-state = redis://a:1\nshared-state-timeout = 50\n",
         "shared-state-timeout wants a duration"},
        {"shared-state = redis://a:1\nshared-state-down = fail\n",
         "shared-state-down wants local, closed or open"},
        {"shared-state = redis://a:1\nshared-state-prefix = "
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n",
         "shared-state-prefix wants 1 to 64"},
        {"shared-state-down = open\n", "the shared-state-* settings need shared-state"},
        {"shared-state = redis://a:1\nshared-state = redis://b:1\n",
         "shared-state is already set on line 2"},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.text);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(
            std::string("allow-recipient = a@example.org\n") + row.text, &policy, &error));
        EXPECT_NE(error.reason.find(row.reason), std::string::npos) << error.reason;
        EXPECT_GE(error.line, 2);
    }
}

// 3/second: an interval of 333333 us, a burst of three, the refused taking
// nothing, and the exact microsecond a Send passes again.
TEST(SharedStateGcra, ArrivalTimesAgainstTheScript) {
    RedisServer server;
    START_REDIS(server);
    RedisSendRates rates(StoreFor(server));
    const std::vector<SharedBucket> bucket = {{"rate:t", SendRate{3, 1000}}};
    constexpr int64_t t0 = 1700000000000000;
    struct Row {
        int64_t at;
        int64_t wait;
    };
    const Row rows[] = {
        {t0, 0},
        {t0, 0},
        {t0, 0},                // the burst
        {t0, 333332},           // the fourth waits for one interval, less the rounding
        {t0 + 333331, 1},       // a microsecond early
        {t0 + 333332, 0},       // exactly on time
        {t0 + 333332, 333333},  // the next one a whole interval later
        {t0 + 10000000, 0},     // idle: full again, and no fuller than the burst
        {t0 + 10000000, 0},
        {t0 + 10000000, 0},
        {t0 + 10000000, 333332},
        {t0 + 9000000, 1333332},  // a clock that went back owes the difference
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("at t0+" + std::to_string(row.at - t0));
        int64_t wait = -1;
        ASSERT_TRUE(rates.TakeAt(bucket, row.at, &wait));
        EXPECT_EQ(wait, row.wait);
    }
}

// A Send takes from its client's bucket and the total's at once or from
// neither: a refusal by the total leaves the client's bucket full.
TEST(SharedStateGcra, AllBucketsOrNone) {
    RedisServer server;
    START_REDIS(server);
    auto store = StoreFor(server);
    RedisSendRates rates(store);
    const SendRate perClient{1, 60000};
    const SendRate total{1, 1000};
    constexpr int64_t t0 = 1700000000000000;
    int64_t wait = -1;
    ASSERT_TRUE(rates.TakeAt({{"c:a", perClient}, {"total", total}}, t0, &wait));
    EXPECT_EQ(wait, 0);
    ASSERT_TRUE(rates.TakeAt({{"c:b", perClient}, {"total", total}}, t0, &wait));
    EXPECT_EQ(wait, 1000000);
    ASSERT_TRUE(rates.TakeAt({{"c:b", perClient}, {"total", total}}, t0 + 1000000, &wait));
    EXPECT_EQ(wait, 0);
    ASSERT_TRUE(rates.TakeAt({{"c:a", perClient}, {"total", total}}, t0 + 2000000, &wait));
    EXPECT_EQ(wait, 58000000);
    // Each key expires once its bucket is full again.
    RedisValue reply;
    std::string error;
    ASSERT_TRUE(store->Command({"PTTL", "larkpost:c:a"}, &reply, &error)) << error;
    EXPECT_GT(reply.integer, 0);
    EXPECT_LE(reply.integer, 60001);
}

// On the server's clock through the limiter, over a Unix socket: two
// limiters (two gateways) hold one client to one rate.
TEST(SharedStateLimiter, TwoGatewaysOneRate) {
    RedisServer server({}, true);
    START_REDIS(server);
    auto store = StoreFor(server);
    SendRateLimiter first(SendRate{3, 60000}, SendRate{});
    SendRateLimiter second(SendRate{3, 60000}, SendRate{});
    first.UseSharedStore(std::make_shared<RedisSendRates>(store), SharedStateDown::Local);
    second.UseSharedStore(std::make_shared<RedisSendRates>(StoreFor(server)),
                          SharedStateDown::Local);
    EXPECT_EQ(first.Take("198.51.100.7", 0), 0);
    EXPECT_EQ(second.Take("198.51.100.7", 0), 0);
    EXPECT_EQ(first.Take("198.51.100.7", 0), 0);
    EXPECT_EQ(second.Take("198.51.100.7", 0), 20);
    EXPECT_EQ(first.Take("198.51.100.8", 0), 0);
    EXPECT_EQ(first.TrackedClients(), 0u);  // no local bucket while the store answers
}

// Evicted scripts are sent whole again: the Send still counts.
TEST(SharedStateLimiter, ScriptFlushMidRun) {
    RedisServer server;
    START_REDIS(server);
    auto store = StoreFor(server);
    RedisSendRates rates(store);
    const std::vector<SharedBucket> bucket = {{"rate:f", SendRate{2, 60000}}};
    int64_t wait = -1;
    ASSERT_TRUE(rates.Take(bucket, &wait));
    RedisValue reply;
    std::string error;
    ASSERT_TRUE(store->Command({"SCRIPT", "FLUSH"}, &reply, &error)) << error;
    TakeSharedStateErrors();
    ASSERT_TRUE(rates.Take(bucket, &wait));
    EXPECT_EQ(wait, 0);
    ASSERT_TRUE(rates.Take(bucket, &wait));
    EXPECT_GT(wait, 29000);
    EXPECT_EQ(TakeSharedStateErrors(), 0u);
}

// For each shared-state-down: the limiter's answer while the server is
// paused (within the bound), its errors counted, and the shared answers
// again once it is back, without a new limiter.
TEST(SharedStateLimiter, DownBehaviours) {
    struct Case {
        const char* down;
        SharedStateDown value;
        int64_t first;
        int64_t second;  // -2: any wait above 0
    };
    const Case rows[] = {
        {"local", SharedStateDown::Local, 0, -2},
        {"open", SharedStateDown::Open, 0, 0},
        {"closed", SharedStateDown::Closed, kSharedStateUnavailable, kSharedStateUnavailable},
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.down);
        RedisServer server;
        START_REDIS(server);
        const OperatorPolicy policy = PolicyOf("shared-state = " + server.Address() +
                                               "\nshared-state-down = " + row.down + "\n");
        auto store = std::make_shared<RedisStore>(policy.SharedState());
        SendRateLimiter limiter(SendRate{1, 60000}, SendRate{});
        limiter.UseSharedStore(std::make_shared<RedisSendRates>(store), row.value);
        EXPECT_EQ(limiter.Take("a", 0), 0);
        EXPECT_GT(limiter.Take("a", 0), 0);
        TakeSharedStateErrors();

        server.Pause();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(limiter.Take("b", 1000), row.first);
        const int64_t second = limiter.Take("b", 1000);
        if (row.second == -2) {
            EXPECT_GT(second, 0);
        } else {
            EXPECT_EQ(second, row.second);
        }
        EXPECT_LT(ElapsedMs(start), std::chrono::milliseconds(kAnswerBound).count());
        EXPECT_TRUE(store->KnownDown());
        EXPECT_EQ(TakeSharedStateErrors(), 2u);

        server.Resume();
        // Once the breaker's pause is over, one call tries and finds it back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int64_t back = 1;
        while (std::chrono::steady_clock::now() < deadline) {
            back = limiter.Take("c", 2000);
            if (back == 0 && !store->KnownDown()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(back, 0);
        EXPECT_GT(limiter.Take("a", 2000), 0);  // a's bucket is still the shared one
    }
}

// Killed and started again: the pool drops its dead connections and the
// breaker lets the next try through.
TEST(SharedStateLimiter, KilledAndBack) {
    RedisServer server;
    START_REDIS(server);
    auto store = StoreFor(server);
    RedisSendRates rates(store);
    const std::vector<SharedBucket> bucket = {{"rate:k", SendRate{5, 60000}}};
    int64_t wait = -1;
    ASSERT_TRUE(rates.Take(bucket, &wait));
    server.Stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rates.Take(bucket, &wait));
    EXPECT_FALSE(rates.Take(bucket, &wait));
    EXPECT_LT(ElapsedMs(start), std::chrono::milliseconds(kAnswerBound).count());
    ASSERT_TRUE(server.Restart()) << server.Reason();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        back = rates.Take(bucket, &wait);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(back);
    TakeSharedStateErrors();
}

// Many request threads on one store: the pool hands each its own
// connection and the script takes exactly the burst, no Send more or less.
TEST(SharedStateConcurrent, ThreadsTakeExactlyTheBurst) {
    RedisServer server;
    START_REDIS(server);
    SendRateLimiter limiter(SendRate{100, 3600000}, SendRate{});
    limiter.UseSharedStore(
        std::make_shared<RedisSendRates>(StoreFor(server, "shared-state-timeout = 5s\n")),
        SharedStateDown::Closed);
    TakeSharedStateErrors();
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::atomic<int> passed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const int64_t wait = limiter.Take("198.51.100.9", 0);
                (wait == 0 ? passed : refused).fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(passed.load(), 100);
    EXPECT_EQ(refused.load(), kThreads * kEach - 100);
    EXPECT_EQ(TakeSharedStateErrors(), 0u);
}

TEST(SharedStateStore, WrongPasswordFails) {
    RedisServer server({"--requirepass", "right-password"});
    START_REDIS(server);
    char dir[] = "/tmp/larkpost-redis-pw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    struct Case {
        const char* password;
        bool works;
    };
    const Case rows[] = {{"wrong-password", false}, {"right-password", true}};
    for (const Case& row : rows) {
        SCOPED_TRACE(row.password);
        const std::string passwordPath = std::string(dir) + "/password";
        std::ofstream(passwordPath) << row.password << "\n";
        chmod(passwordPath.c_str(), 0600);
        const std::string policyPath = std::string(dir) + "/policy";
        std::ofstream(policyPath) << "allow-recipient = a@example.org\nshared-state = "
                                  << server.Address()
                                  << "\nshared-state-password-file = " << passwordPath << "\n";
        OperatorPolicy policy;
        PolicyError error;
        ASSERT_TRUE(LoadOperatorPolicy(policyPath.c_str(), &policy, &error)) << error.reason;
        RedisSendRates rates(std::make_shared<RedisStore>(policy.SharedState()));
        TakeSharedStateErrors();
        int64_t wait = -1;
        EXPECT_EQ(rates.Take({{"rate:p", SendRate{5, 60000}}}, &wait), row.works);
        EXPECT_EQ(TakeSharedStateErrors(), row.works ? 0u : 1u);
        std::remove(passwordPath.c_str());
        std::remove(policyPath.c_str());
    }
    rmdir(dir);
}

// A peer on the port that is no Redis: its answer is no reply, refused
// within the bound.
TEST(SharedStateStore, GarbageAnswerFails) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        while (!done) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            char buffer[4096];
            if (read(fd, buffer, sizeof buffer) > 0) {
                const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
                (void)!write(fd, garbage, sizeof garbage - 1);
            }
            close(fd);
        }
    });
    const OperatorPolicy policy = PolicyOf(
        "shared-state = redis://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "\n");
    RedisSendRates rates(std::make_shared<RedisStore>(policy.SharedState()));
    TakeSharedStateErrors();
    const auto start = std::chrono::steady_clock::now();
    int64_t wait = -1;
    EXPECT_FALSE(rates.Take({{"rate:g", SendRate{5, 60000}}}, &wait));
    EXPECT_LT(ElapsedMs(start), std::chrono::milliseconds(kAnswerBound).count());
    EXPECT_EQ(TakeSharedStateErrors(), 1u);
    done = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    peer.join();
}

// A challenge spent through one gateway is spent for the other; while the
// server is away each shared-state-down answers as it says.
TEST(SharedStateSpent, OnceAcrossGatewaysAndWhileDown) {
    RedisServer server;
    START_REDIS(server);
    constexpr int64_t now = 1700000000000;
    RedisSpentChallenges first(StoreFor(server), std::make_shared<MemorySpentChallenges>());
    RedisSpentChallenges second(StoreFor(server), std::make_shared<MemorySpentChallenges>());
    EXPECT_EQ(first.MarkSpent("nonce-1", now + 600000, now), SpentMark::Marked);
    EXPECT_EQ(second.MarkSpent("nonce-1", now + 600000, now), SpentMark::AlreadySpent);
    EXPECT_EQ(second.MarkSpent("nonce-2", now + 600000, now), SpentMark::Marked);
    EXPECT_TRUE(first.HasRoom(now));

    struct Case {
        const char* down;
        SpentMark firstMark;
        SpentMark replay;
        bool room;
    };
    const Case rows[] = {
        {"local", SpentMark::Marked, SpentMark::AlreadySpent, true},
        {"open", SpentMark::Marked, SpentMark::Marked, true},
        {"closed", SpentMark::Full, SpentMark::Full, false},
    };
    server.Pause();
    for (const Case& row : rows) {
        SCOPED_TRACE(row.down);
        RedisSpentChallenges spent(
            StoreFor(server, std::string("shared-state-down = ") + row.down + "\n"),
            std::make_shared<MemorySpentChallenges>());
        EXPECT_EQ(spent.MarkSpent("nonce-3", now + 600000, now), row.firstMark);
        EXPECT_EQ(spent.MarkSpent("nonce-3", now + 600000, now), row.replay);
        EXPECT_EQ(spent.HasRoom(now), row.room);
    }
    server.Resume();
    TakeSharedStateErrors();
}

}  // namespace
}  // namespace larkpost
