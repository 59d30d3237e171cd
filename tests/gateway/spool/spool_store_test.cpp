// The spool's store (its rows, bounds, refusals of bad files, group commit
// under threads), its retry schedule, its settings as the policy reads them,
// and the delivery threads against a scripted delivery function.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/policy/operator_policy.h"
#include "gateway/spool/spool_database.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/spool/spool_store.h"
#include "tests/fixtures/eventually.h"

namespace larkpost {
namespace {

// Gives each test a directory of its own and opens real SQLite spools in it, with no mail server
// involved. The tests drive a row through its life: Commit queues it, TakeDue hands it to one
// taker, and Release, Remove, MarkFailed or Retry decides what comes next. Times are passed in as
// plain milliseconds, so due times and lifetimes are checked without waiting; only the test with
// running delivery threads uses the real clock. The threaded tests collect results per thread or
// under a lock and compare totals after joining.
class SpoolDir : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-spool-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The default name matters: tests that reopen the store, or open a second connection beside
    // it, reach the same database by calling this without an argument.
    std::string Path(const char* name = "spool.sqlite") const { return m_dir + "/" + name; }

    // The default bounds, 1000 messages and 1048576 bytes, are far above what the tests using them
    // commit. A failed open is reported with EXPECT because gtest's fatal assertions can't be used
    // in a function that returns a value.
    std::unique_ptr<SpoolStore> OpenStore(int64_t maxMessages = 1000, int64_t maxBytes = 1 << 20) {
        std::string reason;
        auto store = SpoolStore::Open(Path(), maxMessages, maxBytes, &reason);
        EXPECT_NE(store, nullptr) << reason;
        return store;
    }

    std::string m_dir;
};

// With the default creation time of 1000 the message is already due for TakeDue(1000, ...), so
// tests can take it straight after the commit.
SpooledMessage Message(std::string text, int64_t createdMs = 1000) {
    SpooledMessage m;
    m.form = "contact";
    m.server = "127.0.0.1";
    m.createdMs = createdMs;
    m.sender = "from@example.org";
    m.recipients = {"a@example.org", "b@example.org"};
    m.text = std::move(text);
    return m;
}

TEST_F(SpoolDir, CommittedMessageComesBackWholeAndSurvivesReopening) {
    int64_t id = 0;
    std::string reason;
    // The length is given because the text holds a zero byte: built from the bare literal, the
    // string would end after "body", at 18 bytes instead of 30.
    const std::string text = std::string("Subject: x\r\n\r\nbody\0with a zero", 30);
    {
        // The inner scope destroys this store before the next one opens, so what is read below
        // must have come from the file.
        auto store = OpenStore();
        ASSERT_TRUE(store->Commit(Message(text), &id, &reason)) << reason;
        EXPECT_GT(id, 0);
    }
    auto store = OpenStore();
    const std::vector<SpooledMessage> due = store->TakeDue(1000, 10);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].id, id);
    EXPECT_EQ(due[0].form, "contact");
    EXPECT_EQ(due[0].server, "127.0.0.1");
    EXPECT_EQ(due[0].sender, "from@example.org");
    EXPECT_EQ(due[0].recipients, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(due[0].text, text);
    // Taken: no second taker gets it until it is given back.
    EXPECT_TRUE(store->TakeDue(1000, 10).empty());
    // Release puts the row back without moving its due time, so the same instant of 1000 finds it
    // again.
    store->Release(id);
    EXPECT_EQ(store->TakeDue(1000, 10).size(), 1u);
    // The row is still taken at this point; Remove works on a held row, which is how a delivered
    // message leaves the spool.
    EXPECT_TRUE(store->Remove(id));
    EXPECT_EQ(store->Counts().queued, 0);
    // With nothing queued there is no next due time, and -1 stands for that.
    EXPECT_EQ(store->NextDueMs(), -1);
}

TEST_F(SpoolDir, BoundsRefuseTheCommitPastThemAndNotTheOneAtThem) {
    struct Case {
        const char* name;
        int64_t maxMessages;
        int64_t maxBytes;
        std::vector<size_t> sizes;  // committed in turn
        std::vector<bool> accepted;
    };
    // Only the text counts towards the byte bound, not the envelope: 10 + 20 = 30 is accepted at a
    // bound of 30 although each message also has addresses. In the last case 10 + 21 = 31 is
    // refused, and the 20 after it still fits at exactly 30, which shows that a refused commit
    // leaves nothing behind in the totals.
    const Case cases[] = {
        {"messages at the bound", 2, 1000, {10, 10, 10}, {true, true, false}},
        {"bytes exactly at the bound", 100, 30, {10, 20, 1}, {true, true, false}},
        {"one byte past", 100, 30, {10, 21, 20}, {true, false, true}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        // Each case gets a new file, since rows left by the case before would count against its
        // bounds.
        const std::string path = Path(("bounds" + std::to_string(round++)).c_str());
        auto store = SpoolStore::Open(path, c.maxMessages, c.maxBytes, &reason);
        ASSERT_NE(store, nullptr) << reason;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            int64_t id = 0;
            // Cleared so that the text of an earlier refusal can't satisfy the search below.
            reason.clear();
            EXPECT_EQ(store->Commit(Message(std::string(c.sizes[i], 'x')), &id, &reason),
                      c.accepted[i])
                << i;
            if (!c.accepted[i]) {
                EXPECT_NE(reason.find("spool-max-"), std::string::npos) << reason;
            }
        }
    }
    // A delivered message makes room again.
    std::string reason;
    auto store = SpoolStore::Open(Path("room"), 1, 1000, &reason);
    int64_t first = 0;
    int64_t second = 0;
    ASSERT_TRUE(store->Commit(Message("a"), &first, &reason));
    EXPECT_FALSE(store->Commit(Message("b"), &second, &reason));
    // Remove alone frees the place: the same message refused a line earlier is accepted right
    // after it.
    ASSERT_TRUE(store->Remove(first));
    EXPECT_TRUE(store->Commit(Message("b"), &second, &reason)) << reason;
}

TEST_F(SpoolDir, AFileThatIsNoSoundSpoolIsRefusedWithItsReason) {
    struct Case {
        const char* name;
        std::string path;
        std::string content;  // written first unless empty
        const char* reason;
    };
    std::string sqlite(4096, '\0');
    // The second case starts with the 16 bytes that open every SQLite 3 file, its closing zero
    // included, followed by 4080 bytes of garbage. A check of the opening bytes alone would let it
    // pass, so the refusal has to come from reading further.
    const Case cases[] = {
        {"text in place of a database", Path("text"), "not a database at all, just text\n",
         "no sound spool database"},
        {"a database header over garbage", Path("header"),
         std::string("SQLite format 3\0", 16) + std::string(4080, '\x7f'),
         "no sound spool database"},
        {"a directory that does not exist", Path("missing/spool.sqlite"), "", "cannot open it"},
        {"a directory in its place", m_dir, "", "cannot open it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.content.empty()) {
            std::ofstream(c.path, std::ios::binary) << c.content;
        }
        std::string reason;
        EXPECT_EQ(SpoolStore::Open(c.path, 10, 1000, &reason), nullptr);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST_F(SpoolDir, AnEnvelopeAddressWithALineBreakIsRefused) {
    auto store = OpenStore();
    SpooledMessage bad = Message("x");
    // In SMTP the CR LF would end the line naming this recipient, and the rest would be read as a
    // command adding another one.
    bad.recipients.push_back("c@example.org\r\nRCPT TO:<d@example.org>");
    int64_t id = 0;
    std::string reason;
    EXPECT_FALSE(store->Commit(bad, &id, &reason));
    // The two good recipients don't save the message; it is refused whole and no row is left.
    EXPECT_EQ(store->Counts().queued, 0);
}

// Commits from many threads at once: each gets its own id, all are kept, and
// they share transactions.
TEST_F(SpoolDir, SpoolConcurrentCommitsShareTransactions) {
    auto store = OpenStore(100000, 1 << 24);
    constexpr int kThreads = 16;
    constexpr int kEach = 25;
    // Sized before the threads start, with each thread appending only to its own element, so no
    // lock is needed and the outer vector never moves.
    std::vector<std::vector<int64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int64_t id = 0;
                std::string reason;
                if (store->Commit(Message("text " + std::to_string(t)), &id, &reason)) {
                    ids[t].push_back(id);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A set drops duplicates, so reaching 400 entries proves that no two commits were given the
    // same id. The check of each thread's count inside the loop is what shows a commit that
    // failed.
    std::set<int64_t> all;
    for (const auto& each : ids) {
        EXPECT_EQ(each.size(), static_cast<size_t>(kEach));
        all.insert(each.begin(), each.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(store->Counts().queued, kThreads * kEach);
    // 400 commits in fewer than 400 batches means that at least one transaction carried several of
    // them.
    EXPECT_LT(store->Batches(), static_cast<uint64_t>(kThreads * kEach));
}

// Rows of another store beside a message commit with it or not at all, also
// when commits from many threads share a transaction: a write that fails
// takes its message and its own earlier rows with it, and no other.
TEST_F(SpoolDir, SpoolConcurrentRowsBesideAMessageCommitWithItOrNotAtAll) {
    auto store = OpenStore(100000, 1 << 24);
    {
        // A second connection to the store's own file makes the extra table. It has to exist
        // before the first commit, because the callbacks insert into it, and the scope closes the
        // connection before the threads start.
        SpoolDatabase beside;
        std::string reason;
        ASSERT_TRUE(beside.Open(Path(), &reason)) << reason;
        ASSERT_TRUE(beside.MakeTables("CREATE TABLE beside (tag TEXT)", &reason)) << reason;
    }
    // Builds a callback that inserts one tagged row through the database it is handed. The tag and
    // the flag are captured by value, because the callback is kept in the message and runs after
    // this call has returned.
    const auto write = [](std::string tag, bool ok) {
        return [tag, ok](SpoolDatabase& db, std::string* reason) {
            SpoolStatement insert(db, "INSERT INTO beside (tag) VALUES (?)");
            if (insert) {
                insert.Bind(1, tag);
            }
            if (!insert.Done()) {
                *reason = db.Error();
                return false;
            }
            // The refusal comes after the insert has succeeded, so the row is already written in
            // the open transaction and has to be undone, not merely skipped.
            if (!ok) {
                *reason = "refused " + tag;
            }
            return ok;
        };
    };
    constexpr int kThreads = 8;
    constexpr int kEach = 20;
    std::atomic<int> committed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string tag = std::to_string(t) + "." + std::to_string(i);
                // Even rounds are accepted and odd ones refused, which gives 10 of 20 in each
                // thread and 80 of 160 in all.
                const bool ok = i % 2 == 0;
                SpooledMessage m = Message("text " + tag);
                // This write succeeds even in a refused round. Its row must disappear when the
                // second write fails, or the count at the end would exceed 160.
                m.alongside.push_back(write(tag + "a", true));
                m.alongside.push_back(write(tag + "b", ok));
                int64_t id = 0;
                std::string reason;
                if (store->Commit(m, &id, &reason)) {
                    EXPECT_TRUE(ok) << tag;
                    ++committed;
                } else {
                    EXPECT_FALSE(ok) << tag;
                    // The reason has to be the message's own, also when other messages were in the
                    // same transaction.
                    EXPECT_EQ(reason, "refused " + tag + "b");
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(committed.load(), kThreads * kEach / 2);
    EXPECT_EQ(store->Counts().queued, kThreads * kEach / 2);
    SpoolDatabase check;
    std::string reason;
    ASSERT_TRUE(check.Open(Path(), &reason)) << reason;
    // Read through a separate connection, so only committed rows are seen. The sum counts tags
    // ending in "b": 80 kept messages leave 160 rows, 80 of them "b". A stray "a" row from a
    // refused message would raise the first number and not the second.
    SpoolStatement count(check, "SELECT count(*), sum(substr(tag, -1) = 'b') FROM beside");
    ASSERT_TRUE(count);
    ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
    EXPECT_EQ(count.Int(0), kThreads * kEach);  // two rows for each message kept
    EXPECT_EQ(count.Int(1), kThreads * kEach / 2);
}

TEST_F(SpoolDir, TheOperatorListsRetriesAndDeletesRows) {
    auto store = OpenStore();
    int64_t failed = 0;
    int64_t queued = 0;
    std::string reason;
    ASSERT_TRUE(store->Commit(Message("first"), &failed, &reason));
    ASSERT_TRUE(store->Commit(Message("second"), &queued, &reason));
    ASSERT_TRUE(store->MarkFailed(failed, 1, "550 no"));

    // The message committed first is at index 0, failed or not, and the checks below rely on that.
    const std::vector<SpooledMessage> rows = store->List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].state, SpoolState::Failed);
    EXPECT_EQ(rows[0].lastError, "550 no");
    EXPECT_TRUE(rows[0].text.empty());  // a listing holds no text
    SpooledMessage whole;
    ASSERT_TRUE(store->Get(queued, &whole));
    EXPECT_EQ(whole.text, "second");
    EXPECT_FALSE(store->Get(queued + 100, &whole));

    // A failed row retried is queued and due again.
    ASSERT_TRUE(store->Retry(failed, 5000));
    // Retry moved the row out of the failed count. Its new due time of 5000 is also why the
    // TakeDue further down asks for that instant and gets both rows.
    EXPECT_EQ(store->Counts().failed, 0);
    EXPECT_FALSE(store->Retry(queued + 100, 5000));

    // A row a delivery thread holds is not deleted under it.
    std::vector<SpooledMessage> taken = store->TakeDue(5000, 10);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_FALSE(store->Delete(queued));
    store->Release(queued);
    EXPECT_TRUE(store->Delete(queued));
    // The row is gone by now, and deleting a row that isn't there returns false, just as deleting
    // a held one does.
    EXPECT_FALSE(store->Delete(queued));
    // The retried row is still held by the TakeDue above, yet it counts as queued: taking a row
    // doesn't change that count.
    EXPECT_EQ(store->Counts().queued, 1);
}

TEST(SpoolRetry, DelayDoublesFromTheFirstUpToTheBound) {
    struct Case {
        int attempts;
        int64_t delayMs;
    };
    // The delay is 60000 doubled once for each attempt after the first: attempt 6 gives 60000 * 32
    // = 1920000, and attempt 7 would give 3840000 but is held to 3600000. At attempt 50 plain
    // doubling would pass the range of int64_t, so the bound has to take effect before the
    // multiplication overflows.
    const Case cases[] = {{1, 60000}, {2, 120000}, {3, 240000}, {6, 1920000},
                          {7, 3600000}, {50, 3600000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        EXPECT_EQ(SpoolRetryDelayMs(c.attempts, 60000, 3600000), c.delayMs);
    }
}

TEST_F(SpoolDir, AnAttemptIsRecordedAsItsOutcomeAndTheLifetimeSay) {
    // In order: the first retry delay, the longest delay and the lifetime, all in milliseconds. A
    // message created at 1000 therefore lives until 61000.
    const SpoolSchedule schedule{1000, 8000, 60000};
    struct Case {
        const char* name;
        SpoolOutcome outcome;
        int attemptsBefore;
        int64_t nowMs;  // created at 1000
        SpoolEnd end;
        int64_t nextMs;  // for a retry
    };
    // A third attempt waits 1000 * 4, so from 2000 it is next due at 6000; a tenth is held to 8000
    // and is due at 10000. A fourth attempt at 55000 would be due at 63000, past the end at 61000,
    // so it fails at once instead of waiting for a retry that comes too late.
    const Case cases[] = {
        {"delivered", SpoolOutcome::Delivered, 0, 2000, SpoolEnd::Delivered, 0},
        {"first 4xx", SpoolOutcome::Transient, 0, 2000, SpoolEnd::Retried, 3000},
        {"third 4xx", SpoolOutcome::Transient, 2, 2000, SpoolEnd::Retried, 6000},
        {"4xx with the delay at its bound", SpoolOutcome::Transient, 9, 2000, SpoolEnd::Retried,
         10000},
        {"4xx whose retry is past the lifetime", SpoolOutcome::Transient, 3, 55000,
         SpoolEnd::Failed, 0},
        {"5xx at once", SpoolOutcome::Permanent, 0, 2000, SpoolEnd::Failed, 0},
    };
    auto store = OpenStore();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t id = 0;
        std::string reason;
        ASSERT_TRUE(store->Commit(Message("x"), &id, &reason));
        std::vector<SpooledMessage> due = store->TakeDue(1000, 1);
        ASSERT_EQ(due.size(), 1u);
        // Set on the taken copy only, not in the database. Record works from the message it is
        // given, so this stands in for earlier attempts without running them.
        due[0].attempts = c.attemptsBefore;
        const SpoolAttempt attempt{c.outcome, "450 try later"};
        EXPECT_EQ(SpoolDelivery::Record(*store, due[0], attempt, schedule, c.nowMs), c.end);
        const SpoolCounts counts = store->Counts();
        if (c.end == SpoolEnd::Retried) {
            EXPECT_EQ(store->NextDueMs(), c.nextMs);
            EXPECT_EQ(counts.queued, 1);
        } else {
            EXPECT_EQ(counts.queued, 0);
        }
        // A failed message stays in the spool and is counted as failed, while a delivered one
        // leaves both counts at zero.
        EXPECT_EQ(counts.failed, c.end == SpoolEnd::Failed ? 1 : 0);
        // Start the next row on an empty spool.
        store->Remove(id);
    }
}

// The delivery threads take what request threads commit meanwhile: every
// message delivered once, the spool empty afterwards.
TEST_F(SpoolDir, SpoolConcurrentDeliveryTakesEachMessageOnce) {
    std::shared_ptr<SpoolStore> store = OpenStore(100000, 1 << 24);
    // Two delivery threads call the function below, so the lock guards the collection. Both are
    // declared before the delivery object and so are destroyed after it.
    std::mutex mutex;
    // A multiset keeps repeats, so a message delivered twice shows up as a count of two; a plain
    // set would hide it.
    std::multiset<std::string> delivered;
    SpoolDelivery delivery(store, SpoolSchedule{100, 200, 60000},
                           [&](const SpooledMessage& m) {
                               std::lock_guard<std::mutex> lock(mutex);
                               delivered.insert(m.text);
                               return SpoolAttempt{SpoolOutcome::Delivered, ""};
                           });
    delivery.Start(2);
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int64_t id = 0;
                std::string reason;
                const int64_t now = SpoolNowMs();
                EXPECT_TRUE(store->Commit(
                    Message(std::to_string(t) + "/" + std::to_string(i), now), &id, &reason));
                // Called after the commit, so that the row is already there for the thread that
                // wakes.
                delivery.Wake();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Delivery runs behind the commits, so the empty spool is waited for rather than expected at
    // once.
    EXPECT_TRUE(larkpost::testing::Eventually([&] { return store->Counts().queued == 0; }));
    delivery.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    // Each text is a different thread and round, so 100 entries with a count of one apiece mean
    // that all 100 messages arrived, none of them twice.
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kThreads * kEach));
    for (const std::string& text : delivered) {
        EXPECT_EQ(delivered.count(text), 1u) << text;
    }
}

TEST(SpoolSettings, PolicyLinesSetTheSpoolOrAreRefused) {
    struct Case {
        const char* name;
        const char* text;
        bool parses;
        const char* reason;
    };
    // The case with a 2h retry sets no spool-retry-max, so it is measured against the default,
    // which must be shorter than that. The last case puts the line after a form header, where it
    // belongs to the form and is refused even though it would be valid above.
    const Case cases[] = {
        {"every setting", "spool = /var/lib/larkpost/spool.sqlite\nspool-max-messages = 5\n"
                          "spool-max-bytes = 1000\nspool-retry = 500ms\nspool-retry-max = 5m\n"
                          "spool-lifetime = 5d\n",
         true, ""},
        {"a relative path", "spool = spool.sqlite\n", false, "absolute"},
        {"a bound without the spool", "spool-max-messages = 5\n", false, "need spool"},
        {"a duration without a unit", "spool = /s\nspool-retry = 30\n", false, "duration"},
        {"retry longer than its bound", "spool = /s\nspool-retry = 2h\n", false,
         "longer than spool-retry-max"},
        {"twice", "spool = /s\nspool = /t\n", false, "already set"},
        {"in a form", "server = 127.0.0.1\nsender = a@example.org\n[form f]\nto = b@example.org\n"
                      "spool = /s\n",
         false, "global setting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_EQ(ParseOperatorPolicy(c.text, &policy, &error), c.parses) << error.reason;
        if (c.parses) {
            // Only the first case parses, so its values are written out here. Durations come back
            // in milliseconds whatever their unit: 500ms is 500, 5m is 300000 and 5d is 432000000.
            EXPECT_EQ(policy.Spool().Path(), "/var/lib/larkpost/spool.sqlite");
            EXPECT_EQ(policy.Spool().MaxMessages(), 5);
            EXPECT_EQ(policy.Spool().MaxBytes(), 1000);
            EXPECT_EQ(policy.Spool().RetryMs(), 500);
            EXPECT_EQ(policy.Spool().RetryMaxMs(), 300000);
            EXPECT_EQ(policy.Spool().LifetimeMs(), int64_t{5} * 86400 * 1000);
        } else {
            EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
        }
    }
}

}  // namespace
}  // namespace larkpost
