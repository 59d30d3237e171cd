// Send rates with the clock passed in: the token bucket's burst and refill,
// per-client and total bounds together, the bound on tracked clients, IPv6
// clients counted by their /64, and many threads sharing one limiter.
#include "gateway/policy/rates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gateway/policy/client_address.h"

namespace {

using larkpost::ClientRateKey;
using larkpost::SendRate;
using larkpost::SendRateLimiter;

constexpr SendRate kPerMinute5{5, 60 * 1000};
constexpr SendRate kNone{};

// One Send at `atMs` from `client`: 0 when it may go, else the Retry-After.
struct Step {
    const char* name;
    int64_t atMs;
    const char* client;
    int64_t wantWaitS;
};

void RunSteps(SendRateLimiter* limiter, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(limiter->Take(ClientRateKey(step.client), step.atMs), step.wantWaitS);
    }
}

TEST(SendRateLimiter, BurstThenRefill) {
    SendRateLimiter limiter(kPerMinute5, kNone);
    RunSteps(&limiter, {
                           {"1 of the burst", 1000, "192.0.2.1", 0},
                           {"2", 1000, "192.0.2.1", 0},
                           {"3", 1001, "192.0.2.1", 0},
                           {"4", 1002, "192.0.2.1", 0},
                           {"5: the burst's last", 1003, "192.0.2.1", 0},
                           {"6 refused: one Send comes back every 12 s", 1003, "192.0.2.1", 12},
                           {"another client has its own burst", 1003, "192.0.2.2", 0},
                           {"a millisecond short of one Send", 12999, "192.0.2.1", 1},
                           {"exactly one Send refilled", 13000, "192.0.2.1", 0},
                           {"and taken again", 13000, "192.0.2.1", 12},
                           {"half a refill: 6 s to wait", 19000, "192.0.2.1", 6},
                       });
    // A long pause fills the bucket to one burst, no more.
    std::vector<Step> afterAnHour;
    for (int i = 0; i < 5; ++i) {
        afterAnHour.push_back({"a full burst again", 3600000, "192.0.2.1", 0});
    }
    afterAnHour.push_back({"and not one more", 3600000, "192.0.2.1", 12});
    RunSteps(&limiter, afterAnHour);
}

TEST(SendRateLimiter, TotalBoundsEveryClientAndRefusalsTakeNothing) {
    SendRateLimiter limiter(SendRate{2, 60000}, SendRate{3, 1000});
    RunSteps(&limiter, {
                           {"A 1", 0, "192.0.2.1", 0},
                           {"A 2", 0, "192.0.2.1", 0},
                           {"A 3: A's own bound, one Send every 30 s", 0, "192.0.2.1", 30},
                           {"B 1: the total's last", 0, "192.0.2.2", 0},
                           {"C refused by the total", 0, "192.0.2.3", 1},
                           {"D refused by the total too", 10, "192.0.2.4", 1},
                           {"C 1 once the total has one Send again", 334, "192.0.2.3", 0},
                           {"C 2 refused by the total", 334, "192.0.2.3", 1},
                           // C's two refusals took nothing from its own burst.
                           {"C 3: the rest of C's burst", 1000, "192.0.2.3", 0},
                           {"C 4: C's own bound", 1000, "192.0.2.3", 30},
                       });
    SendRateLimiter totalOnly(kNone, SendRate{1, 60000});
    RunSteps(&totalOnly, {{"the one Send", 0, "192.0.2.1", 0}, {"anyone after it", 0, "::1", 60}});
    EXPECT_EQ(totalOnly.TrackedClients(), 0u);  // no per-client bound: no buckets kept
}

TEST(SendRateLimiter, TrackedClientsAreBoundedLeastRecentFirst) {
    SendRateLimiter limiter(SendRate{1, 3600 * 1000}, kNone, 3);
    RunSteps(&limiter, {
                           {"A", 0, "192.0.2.1", 0},
                           {"B", 1, "192.0.2.2", 0},
                           {"C", 2, "192.0.2.3", 0},
                           {"A seen again (refused): now the most recent", 3, "192.0.2.1", 3600},
                           {"D: the table is full, B is forgotten", 4, "192.0.2.4", 0},
                           {"A is still remembered", 5, "192.0.2.1", 3600},
                           {"B comes back with a new bucket", 6, "192.0.2.2", 0},
                           {"C was forgotten for B", 7, "192.0.2.3", 0},
                       });
    EXPECT_EQ(limiter.TrackedClients(), 3u);
}

TEST(SendRateLimiter, FormsWithARateOfTheirOwnKeepTheirOwnBuckets) {
    // Global: 2 a minute per client; "jobs": 1 an hour per client; all: 5 a second.
    SendRateLimiter limiter(SendRate{2, 60000}, SendRate{5, 1000}, larkpost::kMaxTrackedClients,
                            {{"jobs", SendRate{1, 3600 * 1000}}}, 2);
    struct FormStep {
        const char* name;
        const char* form;
        const char* client;
        int64_t wantWaitS;
    };
    const FormStep kSteps[] = {
        {"contact 1 (the global buckets)", "contact", "192.0.2.1", 0},
        {"no form, the same bucket", "", "192.0.2.1", 0},
        {"contact 2: the global bound", "contact", "192.0.2.1", 30},
        {"jobs: a bucket of its own", "jobs", "192.0.2.1", 0},
        {"jobs again: its own bound", "jobs", "192.0.2.1", 3600},
        {"jobs from another client", "jobs", "192.0.2.2", 0},
        {"the total binds every form: 4 taken, one left", "jobs", "192.0.2.3", 0},
        {"and then none", "contact", "192.0.2.4", 1},
    };
    for (const FormStep& step : kSteps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(limiter.Take(larkpost::ClientRateKey(step.client), 0, step.form), step.wantWaitS);
    }
    EXPECT_EQ(limiter.TrackedClients(), 2u);
    EXPECT_EQ(limiter.TrackedClients("jobs"), 2u);     // its own bound: the third forgot the first
    EXPECT_EQ(limiter.TrackedClients("contact"), 2u);  // no table of its own: the global one
}

TEST(SendRateLimiter, ClientsAreCountedByAddressAndIpv6By64) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool same;
    };
    const Case kCases[] = {
        {"two hosts of one /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"the /64 written two ways", "2001:db8:1:2::", "2001:0db8:0001:0002:0:0:0:9", true},
        {"neighbouring /64s", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"IPv4-mapped is its IPv4 address", "::ffff:192.0.2.1", "192.0.2.1", true},
        {"two IPv4 addresses", "192.0.2.1", "192.0.2.2", false},
        {"IPv4 and an IPv6 address of the same bytes", "192.0.2.1", "c000:201::", false},
        {"texts that are no address, alike", "unix:", "unix:", true},
        {"a text and an address", "192.0.2.1x", "192.0.2.1", false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ClientRateKey(row.a) == ClientRateKey(row.b), row.same);
    }
    SendRateLimiter limiter(SendRate{1, 60000}, kNone);
    RunSteps(&limiter, {{"one host of the /64", 0, "2001:db8::1", 0},
                        {"another host of it shares the bucket", 0, "2001:db8::2", 60},
                        {"the next /64 has its own", 0, "2001:db8:0:1::1", 0}});
}

TEST(TokenBucket, ClockAndArithmeticEdges) {
    using larkpost::FullBucket;
    using larkpost::RefillBucket;
    using larkpost::TakeFromBucket;
    constexpr SendRate kDaily{1, 86400000};
    larkpost::TokenBucket bucket = FullBucket(kDaily, 5000);
    EXPECT_EQ(RefillBucket(kDaily, &bucket, 5000), 0);
    TakeFromBucket(kDaily, &bucket);
    EXPECT_EQ(RefillBucket(kDaily, &bucket, 1000), 86400000);  // a clock gone back adds nothing
    EXPECT_EQ(RefillBucket(kDaily, &bucket, 5000 + 86399999), 1);
    EXPECT_EQ(RefillBucket(kDaily, &bucket, 5000 + 86400000), 0);

    // The largest rate over a millennium: no overflow, one burst at most.
    constexpr SendRate kLargest{larkpost::kMaxRateCount, 86400000};
    bucket = FullBucket(kLargest, 0);
    bucket.level = 0;                                   // the whole burst taken
    EXPECT_EQ(RefillBucket(kLargest, &bucket, 0), 87);  // ceil(86400000 / 1000000) ms
    EXPECT_EQ(RefillBucket(kLargest, &bucket, int64_t{1000} * 365 * 86400000), 0);
    EXPECT_EQ(bucket.level, kLargest.count * kLargest.period_ms);

    // Waits under a second are told as one second.
    SendRateLimiter fast(SendRate{1000, 1000}, kNone);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(fast.Take("k", 0), 0);
    }
    EXPECT_EQ(fast.Take("k", 0), 1);
}

// Many request threads on one limiter with the clock standing still: exactly
// the bursts are granted, never more, and the table stays within its bound.
TEST(SendRateLimiterThreads, GrantExactlyTheBurstsAndKeepTheBound) {
    constexpr int kThreads = 8;
    constexpr int kTakesPerThread = 400;
    SendRateLimiter limiter(SendRate{100, 3600000}, SendRate{250, 3600000}, 16);
    std::atomic<int> granted{0};
    std::atomic<int> grantedToShared{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTakesPerThread; ++i) {
                // Half the Sends from one shared client, half from many that
                // churn the table past its bound.
                const bool shared = i % 2 == 0;
                const std::string key =
                    shared ? "shared" : "client-" + std::to_string(t * kTakesPerThread + i);
                if (limiter.Take(key, 1000) == 0) {
                    granted.fetch_add(1);
                    grantedToShared.fetch_add(shared ? 1 : 0);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(granted.load(), 250);
    EXPECT_LE(grantedToShared.load(), 100);
    EXPECT_LE(limiter.TrackedClients(), 16u);
}

}  // namespace
