// The auto-reply ledger on a database file of the test's own: one claim
// granted per form and address within the interval, again after it; the
// rows kept across a new connection; concurrent claims from threads and
// from two connections granting one; a released claim granted again; old
// rows pruned; addresses kept only as digests of their normal form.
#include "gateway/auto_reply/auto_reply_ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using larkpost::AutoReplyClaim;
using larkpost::AutoReplyLedger;

// Times here are plain milliseconds handed to the ledger, so an hour passes by adding 3,600,000
// and no test sleeps.
constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kStartMs = 1'800'000'000'000;

// Gives a test its own directory and a database path in it, but no open ledger: tests call Open
// themselves, so one can hold two connections to the same file or close one and open another.
class AutoReplyLedgerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing X's inside m_dir itself, so m_path has to be built after
        // the call, from the name the directory really got.
        m_dir = ::testing::TempDir() + "larkpost-auto-reply-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        m_path = m_dir + "/spool.sqlite";
    }
    // The ledgers are locals of the test bodies, so their connections are gone before the
    // directory is removed.
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    // Returns null after a non-fatal failure, since a gtest ASSERT can't leave a function that
    // returns a value. The caller must assert on the pointer before using it.
    std::unique_ptr<AutoReplyLedger> Open() {
        std::string reason;
        auto ledger = AutoReplyLedger::Open(m_path, &reason);
        EXPECT_NE(ledger, nullptr) << reason;
        return ledger;
    }

    // Failed is reported here with the ledger's reason, so callers compare just Granted and
    // Suppressed, and a call whose result is dropped is still checked.
    static AutoReplyClaim Claim(AutoReplyLedger& ledger, const char* form, const char* address,
                                int64_t nowMs, int64_t intervalMs = kHourMs) {
        std::string reason;
        const AutoReplyClaim claim = ledger.Claim(form, address, nowMs, intervalMs, &reason);
        EXPECT_NE(claim, AutoReplyClaim::Failed) << reason;
        return claim;
    }

    std::string m_dir;
    std::string m_path;
};

TEST_F(AutoReplyLedgerTest, OncePerAddressAndFormWithinTheInterval) {
    auto ledger = Open();
    ASSERT_NE(ledger, nullptr);
    struct Step {
        const char* name;
        const char* form;
        const char* address;
        int64_t atMs;
        AutoReplyClaim want;
    };
    // The order matters, as a step meets the rows left by those before it. The grant at kStartMs
    // suppresses up to kStartMs + 3,599,999 and ends at + 3,600,000. The suppressed tries in
    // between must not renew the claim, or that later grant would fail. In the last step the clock
    // is two hours behind the newest claim, and a negative age counts as within the interval.
    const Step kSteps[] = {
        {"first", "contact", "ann@example.org", kStartMs, AutoReplyClaim::Granted},
        {"again at once", "contact", "ann@example.org", kStartMs, AutoReplyClaim::Suppressed},
        {"other letter case", "contact", "Ann@Example.ORG", kStartMs + 1,
         AutoReplyClaim::Suppressed},
        {"another address", "contact", "bob@example.org", kStartMs + 2, AutoReplyClaim::Granted},
        {"another form", "jobs", "ann@example.org", kStartMs + 3, AutoReplyClaim::Granted},
        {"a subaddress is its own", "contact", "ann+x@example.org", kStartMs + 4,
         AutoReplyClaim::Granted},
        {"a ms before the interval ends", "contact", "ann@example.org", kStartMs + kHourMs - 1,
         AutoReplyClaim::Suppressed},
        {"once it has ended", "contact", "ann@example.org", kStartMs + kHourMs,
         AutoReplyClaim::Granted},
        {"and within the new one", "contact", "ann@example.org", kStartMs + kHourMs + 1,
         AutoReplyClaim::Suppressed},
        {"a clock set back", "contact", "ann@example.org", kStartMs - kHourMs,
         AutoReplyClaim::Suppressed},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(Claim(*ledger, step.form, step.address, step.atMs), step.want);
    }
}

// What Release does is seen through later claims: both addresses are claimed again 10 ms on, far
// inside the hour, so a grant means the row was gone and a suppression means it had been kept.
TEST_F(AutoReplyLedgerTest, KeptAcrossANewConnectionAndReleasedWhenNotQueued) {
    {
        auto ledger = Open();
        ASSERT_NE(ledger, nullptr);
        EXPECT_EQ(Claim(*ledger, "contact", "ann@example.org", kStartMs), AutoReplyClaim::Granted);
        EXPECT_EQ(Claim(*ledger, "contact", "bob@example.org", kStartMs), AutoReplyClaim::Granted);
        // Bob's mail could not be queued: his claim goes, Ann's stays.
        EXPECT_TRUE(ledger->Release("contact", "bob@example.org", kStartMs));
        // Release goes by the claim's time as well as form and address. A time 1 ms off removes
        // nothing yet still returns true, so true does not mean that a row went.
        EXPECT_TRUE(ledger->Release("contact", "ann@example.org", kStartMs - 1));  // not hers
    }
    auto again = Open();  // a restart
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Claim(*again, "contact", "ann@example.org", kStartMs + 10),
              AutoReplyClaim::Suppressed);
    EXPECT_EQ(Claim(*again, "contact", "bob@example.org", kStartMs + 10), AutoReplyClaim::Granted);
}

// Eight threads claim the same address at nearly the same time, four on each connection, which
// tests both threads sharing one ledger and two connections sharing one file. Twenty rounds give a
// race more chances to show.
TEST_F(AutoReplyLedgerTest, ConcurrentClaimsGrantOne) {
    auto first = Open();
    auto second = Open();  // as a second process would hold it
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new address for the round; a repeated one would be suppressed by the row of the round
        // before, and no thread would be granted.
        const std::string address = "visitor" + std::to_string(round) + "@example.org";
        std::atomic<int> granted{0};
        std::atomic<int> failed{0};
        // Holds the threads back until all eight exist, so that their claims overlap instead of
        // running one by one as the threads start.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            AutoReplyLedger& ledger = i % 2 == 0 ? *first : *second;
            // The index is copied because the loop changes it while threads run. The ledger is
            // captured by reference and stays valid, as it refers to an object that outlives the
            // loop.
            threads.emplace_back([&, i] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                std::string reason;
                // The times differ by at most 7 ms, and the threads may arrive in any order. If
                // thread 5 wins, thread 2 claims with an earlier time than the stored one and must
                // be suppressed too.
                switch (ledger.Claim("contact", address, kStartMs + i, kHourMs, &reason)) {
                    case AutoReplyClaim::Granted:
                        ++granted;
                        break;
                    // Counted apart from Suppressed, so that a claim which lost to a locked
                    // database can't pass for one that was rightly refused.
                    case AutoReplyClaim::Failed:
                        ++failed;
                        break;
                    case AutoReplyClaim::Suppressed:
                        break;
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(granted.load(), 1);
        EXPECT_EQ(failed.load(), 0);
    }
}

// Two prunings are told apart by row counts: one by the claiming form's own interval, one by a
// limit that holds for all forms.
TEST_F(AutoReplyLedgerTest, OldRowsArePrunedAndAddressesKeptAsDigests) {
    auto ledger = Open();
    ASSERT_NE(ledger, nullptr);
    Claim(*ledger, "contact", "ann@example.org", kStartMs);
    Claim(*ledger, "contact", "bob@example.org", kStartMs + 1);
    Claim(*ledger, "gone", "cid@example.org", kStartMs);  // a form no longer defined
    EXPECT_EQ(ledger->Rows(), 3);
    // A claim of the form forgets its rows older than its interval.
    Claim(*ledger, "contact", "dan@example.org", kStartMs + kHourMs);
    // At kStartMs + 1 h Ann's row is exactly one interval old and goes, while Bob's is 1 ms
    // younger and stays. Cid's is as old as Ann's but belongs to another form, so this claim
    // leaves it alone.
    EXPECT_EQ(ledger->Rows(), 3);  // ann's went, bob's stays, dan's came
    Claim(*ledger, "contact", "eve@example.org", kStartMs + larkpost::kMaxAutoReplyKeptMs);
    // Cid's row is now exactly kMaxAutoReplyKeptMs old. No claim of its own form will come to
    // prune it, so the general limit has to; the one row left is Eve's.
    EXPECT_EQ(ledger->Rows(), 1);  // every form's older rows go too

    // The table holds no address as written.
    sqlite3* db = nullptr;
    // A plain SQLite handle beside the open ledger reads what the file itself holds, not what the
    // ledger's methods report.
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT form, address FROM auto_reply", -1, &select, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
    // Copied at once, because SQLite's text pointer is good only until the statement is stepped or
    // finalized. With one row left, the query needs no ordering.
    const std::string key = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
    // The claim was made as "eve", the key is computed from "EVE": they match only if the address
    // is folded before it is hashed.
    EXPECT_EQ(key, larkpost::AutoReplyAddressKey("EVE@example.org"));
    // A SHA-256 digest is 32 bytes, which makes 64 hex digits.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find('@'), std::string::npos);
    // The statement goes first, as sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(select);
    sqlite3_close(db);
}

TEST(AutoReplyAddress, NormalFormFoldsAsciiLettersOnly) {
    EXPECT_EQ(larkpost::NormalAutoReplyAddress("Ann.Lee+News@Example.ORG"),
              "ann.lee+news@example.org");
    // The bytes C3 84 are "Ä" in UTF-8. Folding them would give C3 A4, so getting them back
    // unchanged shows that letters outside ASCII are left alone.
    EXPECT_EQ(larkpost::NormalAutoReplyAddress("\xC3\x84nn@example.org"), "\xC3\x84nn@example.org");
    // SHA-256 of "ann@example.org".
    EXPECT_EQ(larkpost::AutoReplyAddressKey("ANN@example.org"),
              "438c4c7afe600cdf1e455c369bec76dc970fc8ca463447c7b387a347f3c79331");
}

}  // namespace
