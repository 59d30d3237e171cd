// The stored submissions' store: rows back whole and in order beside the
// spool's own in one file, the client left out when not kept, the files'
// bytes only when kept, the list by form and time, deletes by id, before a
// time and by expiry; and the spool's delivery threads running the
// housekeeping that sweeps them.
#include "gateway/submissions/submission_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "gateway/spool/spool_delivery.h"
#include "gateway/spool/spool_store.h"
#include "tests/fixtures/eventually.h"

namespace larkpost {
namespace {

// Checks SubmissionStore through a fixture that opens a SpoolStore and then a SubmissionStore on
// one SQLite path in a fresh temporary directory. The tests insert rows, most of them built by
// Row(), and look at them again through Get(), List() or Count(). Times are small made-up
// millisecond values handed in by the test, so expiry is decided without waiting; only the last
// test lets the delivery threads supply the time. Both stores are released before the directory is
// removed.
class SubmissionDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name must end in six X's and be writable: mkdtemp replaces them in place, so m_dir
        // then holds the real directory's name.
        m_dir = ::testing::TempDir() + "larkpost-submissions-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        std::string reason;
        m_spool = SpoolStore::Open(Path(), 1000, 1 << 20, &reason);
        // A fatal failure in SetUp skips the test's body, so the tests use m_spool and m_store
        // without checking them for null.
        ASSERT_NE(m_spool, nullptr) << reason;
        m_store = SubmissionStore::Open(Path(), &reason);
        ASSERT_NE(m_store, nullptr) << reason;
    }
    void TearDown() override {
        // The files are closed before they are deleted. m_spool is shared, so this drops only the
        // fixture's share; a SpoolDelivery that a test made is a local of that test and is gone by
        // now.
        m_store.reset();
        m_spool.reset();
        const std::string command = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string Path() const { return m_dir + "/spool.sqlite"; }

    std::string m_dir;
    std::shared_ptr<SpoolStore> m_spool;
    std::unique_ptr<SubmissionStore> m_store;
};

// keepMs is counted from timeMs, not from the real clock: timeMs 2000 with keepMs 500 expires at
// 2500. The client is marked as kept, so a test of the other case must clear hasClient itself.
StoredSubmission Row(std::string id, std::string form, int64_t timeMs, int64_t keepMs = 60000) {
    StoredSubmission row;
    row.id = std::move(id);
    row.form = std::move(form);
    row.timeMs = timeMs;
    row.expiresMs = timeMs + keepMs;
    row.hasClient = true;
    row.client = "2001:db8::1";
    row.botCheck = "passed";
    return row;
}

// Keeps the order of the rows, so one comparison checks both which rows were listed and how they
// were sorted.
std::vector<std::string> Ids(const std::vector<StoredSubmission>& rows) {
    std::vector<std::string> ids;
    for (const StoredSubmission& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

TEST_F(SubmissionDir, RowComesBackWholeBesideTheSpoolAndAfterReopening) {
    StoredSubmission row = Row("sub_a", "contact", 5000);
    row.flag = SubmissionFlag::Honeypot;
    // Values that a careless store would change: a NUL inside the text, a name used twice, a byte
    // that is not valid UTF-8 and an empty value. The explicit length is needed for the first,
    // since a plain literal would end at the NUL, after 8 bytes.
    row.fields = {{"body", std::string("one\r\ntwo\0three", 13)},
                  {"name", "=1+1"},
                  {"name", "\xFF"},
                  {"empty", ""}};
    // One file whose bytes start with a NUL, and one marked as not kept that has content all the
    // same, to show that the mark decides and not the content.
    row.files = {{"a.bin", "application/octet-stream", 4, true, std::string("\0\x01\x02\x03", 4)},
                 {"b.txt", "", 2, false, "ignored"}};
    std::string reason;
    ASSERT_TRUE(m_store->Insert(row, &reason)) << reason;
    EXPECT_FALSE(m_store->Insert(row, &reason));  // the id once
    int64_t id = 0;
    SpooledMessage message;
    message.form = "contact";
    message.server = "127.0.0.1";
    message.sender = "a@example.org";
    message.recipients = {"b@example.org"};
    message.text = "Subject: x\r\n\r\nbody";
    ASSERT_TRUE(m_spool->Commit(message, &id, &reason)) << reason;  // one file, two writers

    // Opening the store anew means that what Get() returns below has come from the file and not
    // from anything the first store held in memory.
    m_store.reset();
    m_store = SubmissionStore::Open(Path(), &reason);
    ASSERT_NE(m_store, nullptr) << reason;
    StoredSubmission back;
    ASSERT_TRUE(m_store->Get("sub_a", &back, &reason)) << reason;
    EXPECT_EQ(back.form, "contact");
    EXPECT_EQ(back.timeMs, 5000);
    EXPECT_EQ(back.expiresMs, 65000);
    EXPECT_TRUE(back.hasClient);
    EXPECT_EQ(back.client, "2001:db8::1");
    EXPECT_EQ(back.flag, SubmissionFlag::Honeypot);
    // Fatal on purpose: the loop below indexes back.fields by the size of row.fields, so a shorter
    // list would be read past its end.
    ASSERT_EQ(back.fields.size(), 4u);
    for (size_t i = 0; i < row.fields.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.fields[i].name, row.fields[i].name);
        EXPECT_EQ(back.fields[i].value, row.fields[i].value);
    }
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_TRUE(back.files[0].kept);
    EXPECT_EQ(back.files[0].content, row.files[0].content);
    EXPECT_EQ(back.files[0].bytes, 4u);
    // The text "ignored" given with this file must not come back, while the file's entry itself
    // still does.
    EXPECT_FALSE(back.files[1].kept);
    EXPECT_EQ(back.files[1].content, "");
    EXPECT_EQ(back.files[1].contentType, "");
    // The message committed before the reopening is still counted, so opening the submission store
    // left the spool's own rows alone.
    EXPECT_EQ(m_spool->Counts().queued, 1);
    // An id that is not there gives false with an empty reason, which is how a caller tells "not
    // found" from a failure that has something to report.
    EXPECT_FALSE(m_store->Get("sub_none", &back, &reason));
    EXPECT_EQ(reason, "");
}

TEST_F(SubmissionDir, ClientNotKeptIsNullNotEmpty) {
    StoredSubmission row = Row("sub_a", "contact", 1000);
    // hasClient alone decides; the address set beside it must be dropped. Reading back false, and
    // not true with an empty address, keeps "not kept" apart from "kept but empty".
    row.hasClient = false;
    row.client = "192.0.2.1";  // not stored
    std::string reason;
    ASSERT_TRUE(m_store->Insert(row, &reason)) << reason;
    StoredSubmission back;
    ASSERT_TRUE(m_store->Get("sub_a", &back, &reason));
    EXPECT_FALSE(back.hasClient);
    EXPECT_EQ(back.client, "");
}

TEST_F(SubmissionDir, ListsByFormAndTimeAndDeletesByIdTimeAndExpiry) {
    std::string reason;
    // Inserted in the order 3, 1, 2, 4, so the sorted lists below cannot come from insertion
    // order.
    ASSERT_TRUE(m_store->Insert(Row("sub_3", "contact", 3000, 10000), &reason));
    ASSERT_TRUE(m_store->Insert(Row("sub_1", "contact", 1000, 1000), &reason));
    ASSERT_TRUE(m_store->Insert(Row("sub_2", "jobs", 2000, 500), &reason));
    ASSERT_TRUE(m_store->Insert(Row("sub_4", "contact", 4000, 100000), &reason));
    std::vector<StoredSubmission> rows;
    // The empty filter sets neither a form nor a time. The same vector is used for each call, so
    // List() has to replace its contents and not append to them.
    ASSERT_TRUE(m_store->List({}, &rows, &reason));
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"sub_1", "sub_2", "sub_3", "sub_4"}));
    // The time is an inclusive lower bound: sub_3 at exactly 3000 is listed, and sub_1 at 1000 is
    // not.
    ASSERT_TRUE(m_store->List({"contact", 3000}, &rows, &reason));
    EXPECT_EQ(Ids(rows), (std::vector<std::string>{"sub_3", "sub_4"}));
    ASSERT_TRUE(m_store->List({"jobs", 0}, &rows, &reason));
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"sub_2"});
    EXPECT_EQ(m_store->Count(), 4);

    // Expiry: sub_2 at 2500, sub_1 at 2000, both due at 2500; sub_3 at 13000 not.
    EXPECT_EQ(m_store->DeleteExpired(1999, &reason), 0);
    // The time given equals sub_2's expiry, 2000 + 500, so a row goes at its expiry time and not
    // only after it.
    EXPECT_EQ(m_store->DeleteExpired(2500, &reason), 2);
    EXPECT_EQ(m_store->DeleteExpired(2500, &reason), 0);
    EXPECT_EQ(m_store->DeleteBefore(4000, &reason), 1);  // sub_3; sub_4 at 4000 stays
    ASSERT_TRUE(m_store->List({}, &rows, &reason));
    EXPECT_EQ(Ids(rows), std::vector<std::string>{"sub_4"});
    EXPECT_TRUE(m_store->Delete("sub_4", &reason));
    // Deleting what is already gone returns false but leaves the reason empty, as it is no
    // failure.
    EXPECT_FALSE(m_store->Delete("sub_4", &reason));
    EXPECT_EQ(reason, "");
    EXPECT_EQ(m_store->Count(), 0);
}

TEST_F(SubmissionDir, DeletedRowsTakeTheirFieldsAndFiles) {
    StoredSubmission row = Row("sub_a", "contact", 1000);
    row.fields = {{"name", "Ann"}};
    row.files = {{"a.txt", "text/plain", 1, true, "x"}};
    std::string reason;
    ASSERT_TRUE(m_store->Insert(row, &reason));
    ASSERT_TRUE(m_store->Delete("sub_a", &reason));
    // The same id again finds no orphans of the first.
    row.fields.clear();
    row.files.clear();
    ASSERT_TRUE(m_store->Insert(row, &reason)) << reason;
    StoredSubmission back;
    ASSERT_TRUE(m_store->Get("sub_a", &back, &reason));
    EXPECT_TRUE(back.fields.empty());
    EXPECT_TRUE(back.files.empty());
}

TEST_F(SubmissionDir, DeliveryThreadsRunTheHousekeepingAsItAsks) {
    std::string reason;
    // Expires at 1 ms, so whatever real time the housekeeping is given is past it.
    ASSERT_TRUE(m_store->Insert(Row("sub_old", "contact", 0, 1), &reason));
    // Counted on the delivery threads and read by the test's thread, hence atomic. It is declared
    // before the delivery, so it outlives the threads that use it.
    std::atomic<int> runs{0};
    // No message was committed to the spool, so the sender has nothing to do and the housekeeping
    // is the only work under test.
    SpoolDelivery delivery(m_spool, SpoolSchedule{},
                           [](const SpooledMessage&) { return SpoolAttempt{}; });
    // The callback gets the current time and returns when it wants to run again. It is set before
    // Start(), so the threads have it from their first round.
    delivery.SetHousekeeping([&](int64_t nowMs) {
        std::string ignored;
        m_store->DeleteExpired(nowMs, &ignored);
        ++runs;
        return int64_t{0};  // as soon as it may: kSpoolMinHousekeepMs
    });
    delivery.Start();
    EXPECT_TRUE(testing::Eventually([&] { return m_store->Count() == 0; }));
    // A second run shows that the returned value was acted on; the first alone would also happen
    // if the housekeeping ran just once at the start.
    EXPECT_TRUE(testing::Eventually([&] { return runs.load() >= 2; }));
    delivery.Stop();
    const int stopped = runs.load();
    EXPECT_LE(stopped, 12);  // two threads, one at a time, a second apart at most
}

}  // namespace
}  // namespace larkpost
