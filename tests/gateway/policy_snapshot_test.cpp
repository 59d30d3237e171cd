// Policy snapshots: what a reload carries over (the rate buckets, the kept
// sessions) and what it makes anew, a refused file leaving the live snapshot
// as it was, and the swap under threads: each request keeps the snapshot it
// entered with, and a replaced one is freed once its last request is done.
#include "gateway/policy_snapshot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "platform/last_error.h"

namespace larkpost {
namespace {

// Each instance owns a fresh temporary directory and the files written into it, and both go when
// it leaves scope, so it must outlive every build that reads from it. Writing the same name twice
// replaces the text and lists the path twice; the second removal then just finds nothing.
class PolicyFiles {
  public:
    PolicyFiles() {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/larkpost-snapshot-XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    ~PolicyFiles() {
        for (const std::string& path : m_paths) {
            std::remove(path.c_str());
        }
        // rmdir only removes an empty directory, so the files have to go first.
        rmdir(m_dir.c_str());
    }
    // Writes `text` to the file `name` and returns its path.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the caller gets the path to load.
        std::ofstream(path) << text;
        m_paths.push_back(path);
        return path;
    }

  private:
    std::string m_dir;
    std::vector<std::string> m_paths;
};

// A null `previous` stands for the first build, with nothing to carry over. A failed build is
// reported here but still returns null, so a caller that goes on to dereference the result needs
// its own check.
std::shared_ptr<const PolicySnapshot> Build(const std::string& path,
                                            const PolicySnapshot* previous) {
    PolicyError error;
    std::shared_ptr<const PolicySnapshot> snapshot =
        BuildPolicySnapshot(path.c_str(), previous, &error);
    EXPECT_NE(snapshot, nullptr) << path << ", line " << error.line << ": " << error.reason;
    return snapshot;
}

TEST(PolicySnapshot, CarriesTheLimiterAndTheSessionsOnlyWhileTheirSettingsStay) {
    const std::string kept = "server = 127.0.0.1\nkeep-sessions = 2\n";
    const std::string rate = "send-rate = 5/minute\n";
    const std::string form = "[form jobs]\nto = jobs@example.org\nreply-to-field = email\n";
    struct Case {
        const char* name;
        std::string before, after;
        bool sameLimiter, samePool;
    };
    // The two flags compare pointers, so null on both sides counts as the same: with no rate
    // before or after, sameLimiter is true although there is no limiter. Where sessions are no
    // longer kept, samePool is false because the pool gives way to null.
    const Case kCases[] = {
        {"only recipients change", kept + rate, kept + rate + "max-recipients = 3\n", true, true},
        {"the client rate changes", kept + rate, kept + "send-rate = 6/minute\n", false, true},
        {"a total rate is added", kept + rate, kept + rate + "send-rate-total = 9/hour\n", false,
         true},
        {"no rate before or after", kept, kept + "max-recipients = 3\n", true, true},
        {"another relay", kept + rate, "server = 127.0.0.2\nkeep-sessions = 2\n" + rate, true,
         false},
        {"another relay port", kept, "server = 127.0.0.1:26\nkeep-sessions = 2\n", true, false},
        {"other session bounds", kept, kept + "keep-sessions-idle = 60\n", true, false},
        {"another HELO name", kept, kept + "helo = gateway.example.org\n", true, false},
        {"sessions no longer kept", kept, "server = 127.0.0.1\n", true, false},
        {"a form's own rate stays", kept + form + "send-rate = 1/hour\n",
         kept + form + "send-rate = 1/hour\nsubject-prefix = [jobs]\n", true, true},
        {"a form gains a rate of its own", kept + form, kept + form + "send-rate = 1/hour\n",
         false, true},
        {"a form's own rate changes", kept + form + "send-rate = 1/hour\n",
         kept + form + "send-rate = 2/hour\n", false, true},
    };
    PolicyFiles files;
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto before = Build(files.Write("before", row.before), nullptr);
        const auto after = Build(files.Write("after", row.after), before.get());
        ASSERT_NE(before, nullptr);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->rateLimiter == before->rateLimiter, row.sameLimiter);
        // A limiter is expected exactly when some rate is set: for a client, in total, or by at
        // least one form of its own. A form's rate alone is enough, which is why the forms are
        // searched too.
        bool anyRate =
            after->policy.ClientSendRate().IsSet() || after->policy.TotalSendRate().IsSet();
        for (const larkpost::FormDefinition& defined : after->policy.DefinedForms().All()) {
            anyRate = anyRate || defined.ownRate;
        }
        EXPECT_EQ(after->rateLimiter != nullptr, anyRate);
        EXPECT_EQ(after->sessions == before->sessions, row.samePool);
        EXPECT_EQ(after->sessions != nullptr, after->policy.SessionKeeping().sessions > 0);
    }
}

TEST(PolicySnapshot, TheFirstBuildMakesItsOwnLimiter) {
    PolicyFiles files;
    const std::string path = files.Write("policy", "send-rate = 1/hour\n");
    const auto first = Build(path, nullptr);
    const auto second = Build(path, nullptr);
    ASSERT_NE(first->rateLimiter, nullptr);
    // Both snapshots are still held here, so different addresses do mean two limiters.
    EXPECT_NE(first->rateLimiter, second->rateLimiter);
    // A spent bucket stays spent in the snapshot that carries it over.
    EXPECT_EQ(first->rateLimiter->Take("192.0.2.1", 0), 0);
    const auto carried = Build(path, first.get());
    // At 1/hour the Take above returned 0 and used up the client's allowance. A new limiter would
    // return 0 here as well, so a positive result shows that the spent bucket itself was carried
    // over.
    EXPECT_GT(carried->rateLimiter->Take("192.0.2.1", 1), 0);
}

// The extension with its request's snapshot in view.
class ReloadingExtension : public CFormMailExtension {
  public:
    using CFormMailExtension::RequestPolicy;
};

TEST(PolicySnapshot, ACheckOrARefusedFileLeavesTheLivePolicyAsItWas) {
    PolicyFiles files;
    ReloadingExtension extension;
    const std::string first = files.Write("first", "max-recipients = 3\n");
    const std::string second = files.Write("second", "max-recipients = 4\n");
    // The first line is valid and would set 4; only the second has an unknown key. If a refused
    // file were applied in part, the bound would read 4 below instead of 3.
    const std::string broken = files.Write("broken", "max-recipients = 4\nmax-recipient = 5\n");
    EXPECT_TRUE(extension.LoadPolicy(first.c_str(), true));
    EXPECT_EQ(extension.RequestPolicy()->policy.MaxRecipients(), 3);
    // With false as the second argument the file is checked and accepted, but the live bound
    // remains 3.
    EXPECT_TRUE(extension.LoadPolicy(second.c_str(), false));
    EXPECT_EQ(extension.RequestPolicy()->policy.MaxRecipients(), 3);
    EXPECT_FALSE(extension.LoadPolicy(broken.c_str(), true));
    // Read straight after the refused load, before another call can set a different error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_FALSE(extension.LoadPolicy((broken + ".missing").c_str(), true));
    EXPECT_EQ(extension.RequestPolicy()->policy.MaxRecipients(), 3);
    EXPECT_TRUE(extension.LoadPolicy(second.c_str(), true));
    EXPECT_EQ(extension.RequestPolicy()->policy.MaxRecipients(), 4);
}

TEST(PolicySnapshotSwap, ConcurrentRequestsKeepTheSnapshotTheyEnteredWith) {
    constexpr int kReaders = 4;
    constexpr int kReloads = 200;
    PolicyFiles files;
    const std::string paths[] = {files.Write("three", "max-recipients = 3\nsend-rate = 9/day\n"),
                                 files.Write("four", "max-recipients = 4\nsend-rate = 9/day\n")};
    LivePolicy live;
    live.Replace(Build(paths[0], nullptr));
    // A weak pointer, so that the test does not itself keep the first snapshot alive. The strong
    // pointer to its limiter below keeps that object's address from being reused, which makes the
    // comparison at the end reliable.
    const std::weak_ptr<const PolicySnapshot> firstSnapshot = live.Current();
    const std::shared_ptr<SendRateLimiter> firstLimiter = live.Current()->rateLimiter;

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Made anew on each pass, so each simulated request enters with whatever snapshot
                // is live at that moment.
                const RequestPolicyScope scope(live.Current());
                // A request reads its snapshot more than once: each read is
                // the one it entered with, whatever the reloads do meanwhile.
                const auto entered = ScopedRequestPolicy();
                const int bound = entered->policy.MaxRecipients();
                // Gives the reloading thread a chance to swap the snapshot between the two reads.
                std::this_thread::yield();
                const auto later = ScopedRequestPolicy();
                if (later != entered || later->policy.MaxRecipients() != bound ||
                    (bound != 3 && bound != 4)) {
                    mixed.fetch_add(1);
                }
                requests.fetch_add(1);
            }
            // The last scope ended with the loop, so this thread must have no request snapshot
            // left.
            EXPECT_EQ(ScopedRequestPolicy(), nullptr);
        });
    }
    for (int i = 1; i <= kReloads; ++i) {
        // Odd passes load the bound 4 and even ones 3, so pass 200 ends on 3. The temporary from
        // Current() lives until the whole statement is done, which keeps the raw `previous`
        // pointer valid during the build even though Replace then drops that snapshot.
        live.Replace(Build(paths[i % 2], live.Current().get()));
    }
    // The reloads may finish before the readers have done much, so this waits for at least 200
    // requests before stopping them.
    while (requests.load() < kReloads) {
        std::this_thread::yield();
    }
    stop.store(true);
    // The readers use this function's locals by reference and may still hold an old snapshot, so
    // they must all have ended before the checks below.
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_TRUE(firstSnapshot.expired());  // freed with its last request
    // The rates never changed: every snapshot shared the first limiter.
    EXPECT_EQ(live.Current()->rateLimiter, firstLimiter);
    EXPECT_EQ(live.Current()->policy.MaxRecipients(), 3);  // the last reload's, an even one
}

}  // namespace
}  // namespace larkpost
