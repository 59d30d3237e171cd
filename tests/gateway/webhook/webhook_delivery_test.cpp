// The webhook delivery threads with a scripted receiver and clock: each
// answer's end (2xx delivered, 410 disabled, anything else or none retried
// until the lifetime ends, then failed), and an attempt after a 500 made
// with the same id, a new timestamp and a signature that verifies; a form
// that lost its webhook fails its rows without a request.
#include "gateway/webhook/webhook_delivery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/spool/spool_store.h"

namespace {

using larkpost::QueuedWebhook;
using larkpost::WebhookDelivery;
using larkpost::WebhookEnd;
using larkpost::WebhookQueue;

// Tests WebhookDelivery from two sides: Record() is called directly with a chosen status and time,
// and the threads are run with the test's own functions for the key, the outcome and the post. A
// WebhookQueue in a temporary SQLite file holds the rows, which are enqueued, taken when due and
// then removed, disabled or rescheduled by the answer. No request reaches the network, since the
// post function only records or counts. The schedule is a first delay of 1000 ms, a longest delay
// of 4000 ms and a lifetime of 10000 ms.
const larkpost::SpoolSchedule kSchedule{1000, 4000, 10000};
// A fixed key, so the test can compute the expected signatures again for itself.
const std::string kKey(32, 'k');

class WebhookDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-webhook-delivery-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        const std::string path = m_dir + "/spool.sqlite";
        std::string reason;
        m_spool = larkpost::SpoolStore::Open(path, 100, 1 << 20, &reason);
        ASSERT_NE(m_spool, nullptr) << reason;
        m_queue = WebhookQueue::Open(path, &reason);
        ASSERT_NE(m_queue, nullptr) << reason;
    }
    void TearDown() override {
        // Closed in the reverse of the order they were opened, and both before their file is
        // deleted.
        m_queue.reset();
        m_spool.reset();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    // Returns a row already taken from the queue, as a delivery thread would hold it. A row is due
    // at the time it was enqueued, so a past nowMs makes an older row that can be taken at once.
    // It expects no other due row, so a case must leave the queue empty behind it.
    QueuedWebhook QueueOne(const std::string& url, int64_t nowMs) {
        int queued = 0;
        std::string reason;
        EXPECT_TRUE(m_queue->Enqueue("contact", {url}, "{\"x\":1}", nowMs, &queued, &reason));
        auto due = m_queue->TakeDue(nowMs, 16);
        EXPECT_EQ(due.size(), 1u);
        return due.empty() ? QueuedWebhook{} : due.front();
    }

    // Tries the condition every 5 ms and gives up after 20 seconds. The steady clock keeps a
    // change of the system's time from shortening or stretching the wait. The condition runs
    // without a lock, so it must take the one it needs.
    template <typename Condition>
    static bool WaitFor(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    std::string m_dir;
    std::unique_ptr<larkpost::SpoolStore> m_spool;
    std::shared_ptr<WebhookQueue> m_queue;
};

TEST_F(WebhookDeliveryTest, EachAnswersEnd) {
    struct Case {
        const char* name;
        long status;
        int attemptsBefore;
        int64_t ageMs;  // of the row at the attempt
        WebhookEnd end;
        int64_t queuedAfter;
    };
    // The pairs 199 and 200, and 299 and 300, fix both ends of the range that counts as delivered.
    // Status 0 stands for no answer at all.
    const Case kCases[] = {
        {"200", 200, 0, 0, WebhookEnd::Delivered, 0},
        {"204", 204, 3, 0, WebhookEnd::Delivered, 0},
        {"299", 299, 0, 0, WebhookEnd::Delivered, 0},
        {"410", 410, 0, 0, WebhookEnd::Disabled, 0},
        {"500", 500, 0, 0, WebhookEnd::Retried, 1},
        {"404", 404, 0, 0, WebhookEnd::Retried, 1},
        {"a redirect, not followed", 301, 0, 0, WebhookEnd::Retried, 1},
        {"199", 199, 0, 0, WebhookEnd::Retried, 1},
        {"300", 300, 0, 0, WebhookEnd::Retried, 1},
        {"no answer", 0, 0, 0, WebhookEnd::Retried, 1},
        // Retried after 4 s (the delay doubled twice, at its most): due at
        // 10 s of age exactly is within the lifetime, one ms later is not.
        {"the last retry within the lifetime", 500, 2, 6000, WebhookEnd::Retried, 1},
        {"the lifetime ended", 500, 2, 6001, WebhookEnd::Failed, 0},
        {"a 410 after retries", 410, 5, 9999, WebhookEnd::Disabled, 0},
    };
    int64_t now = 1000000;
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Each case moves the time on by far more than the longest delay, so no case depends on
        // the times of the one before.
        now += 100000;
        // Every case gets a URL of its own: a 410 disables its URL for good, and a later case with
        // the same one would find nothing queued.
        const std::string url = "https://r.example/" + std::string(row.name);
        QueuedWebhook webhook = QueueOne(url, now - row.ageMs);
        // Changes only this copy; the stored row still has 0 attempts. Record() therefore has to
        // work from the webhook it is handed, which the check of the stored count below confirms.
        webhook.attempts = row.attemptsBefore;
        EXPECT_EQ(WebhookDelivery::Record(*m_queue, webhook, row.status, "why", kSchedule, now),
                  row.end);
        EXPECT_EQ(m_queue->Queued(), row.queuedAfter);
        EXPECT_EQ(m_queue->IsDisabled("contact", url), row.end == WebhookEnd::Disabled);
        if (row.queuedAfter == 1) {
            // Looks 100000 ms ahead, past any delay of at most 4000 ms, so a rescheduled row is
            // sure to be due.
            const auto next = m_queue->TakeDue(now + 100000, 16);
            ASSERT_EQ(next.size(), 1u);
            EXPECT_EQ(next[0].attempts, row.attemptsBefore + 1);
            EXPECT_EQ(next[0].nextAttemptMs,
                      now + larkpost::SpoolRetryDelayMs(row.attemptsBefore + 1, 1000, 4000));
            // Queued() counts the whole queue, so a row left here would spoil the next case's
            // count.
            m_queue->Remove(next[0].row);
        }
    }
}

TEST_F(WebhookDeliveryTest, AfterA500TheSameIdSignedAfresh) {
    struct Seen {
        std::string url;
        larkpost::WebhookHeaders headers;
        std::string body;
    };
    // Guards seen and ends, which the delivery thread fills while the test's thread waits on them.
    std::mutex mutex;
    std::vector<Seen> seen;
    std::vector<WebhookEnd> ends;
    // Milliseconds, while the header carries seconds. Atomic because the delivery thread both
    // reads it and moves it on.
    std::atomic<int64_t> clock{1767225600000};
    int queued = 0;
    std::string reason;
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://r.example/in"}, "{\"x\":1}", clock.load(),
                                 &queued, &reason));
    // The functions are, in order, the key's lookup, the report of each outcome, the post and the
    // clock. They hold the locals above by reference, so those are declared first and outlive the
    // delivery.
    WebhookDelivery delivery(
        m_queue, kSchedule,
        [](const std::string& form, const std::string& url, std::string* key) {
            *key = kKey;
            return form == "contact" && url == "https://r.example/in";
        },
        [&](const QueuedWebhook&, WebhookEnd end, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            ends.push_back(end);
            clock += 1500;  // the retry's delay passes
        },
        [&](const std::string& url, const larkpost::WebhookHeaders& headers,
            const std::string& body) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({url, headers, body});
            larkpost::WebhookAnswer answer;
            // The attempt has already been added to seen, so a size of 1 means the first one: it
            // gets a 500, and the next a 200.
            answer.status = seen.size() == 1 ? 500 : 200;
            answer.error = "HTTP " + std::to_string(answer.status);
            return answer;
        },
        [&] { return clock.load(); });
    delivery.Start(1);
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return ends.size() == 2;
    }));
    // Stopped before ends and seen are read below without the lock.
    delivery.Stop();
    EXPECT_EQ(ends, (std::vector<WebhookEnd>{WebhookEnd::Retried, WebhookEnd::Delivered}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].headers.id, seen[1].headers.id);
    EXPECT_EQ(seen[0].headers.timestamp, "1767225600");
    // The clock went from 1767225600000 to 1767225601500 ms, and the half second is cut off, not
    // rounded up.
    EXPECT_EQ(seen[1].headers.timestamp, "1767225601");
    for (const Seen& attempt : seen) {
        EXPECT_EQ(attempt.headers.signature,
                  larkpost::WebhookSignature(kKey, attempt.headers.id,
                                             std::stoll(attempt.headers.timestamp), "{\"x\":1}"));
    }
    // Id, key and body are the same for both attempts, so the timestamp alone makes the
    // difference.
    EXPECT_NE(seen[0].headers.signature, seen[1].headers.signature);
    EXPECT_EQ(m_queue->Queued(), 0);
}

TEST_F(WebhookDeliveryTest, AWebhookTheFormNoLongerHasFailsUnsent) {
    int queued = 0;
    std::string reason;
    // This delivery is given no clock of its own, so the row is stamped with the current time. It
    // is then too young for its lifetime to be the cause of the failure.
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://old.example/"}, "{}", larkpost::SpoolNowMs(),
                                 &queued, &reason));
    std::atomic<int> posts{0};
    std::atomic<int> failed{0};
    WebhookDelivery delivery(
        m_queue, kSchedule,
        [](const std::string&, const std::string&, std::string*) { return false; },
        [&](const QueuedWebhook&, WebhookEnd end, const std::string&) {
            failed += end == WebhookEnd::Failed ? 1 : 0;
        },
        [&](const std::string&, const larkpost::WebhookHeaders&, const std::string&) {
            // A post would be answered with 200 and end as delivered, so a wrongly sent request
            // shows both here and in the count of failures.
            ++posts;
            return larkpost::WebhookAnswer{200, "HTTP 200"};
        });
    delivery.Start();
    ASSERT_TRUE(WaitFor([&] { return failed.load() == 1; }));
    delivery.Stop();
    EXPECT_EQ(posts.load(), 0);
    EXPECT_EQ(m_queue->Queued(), 0);
}

}  // namespace
