// SpoolStore: the durable spool, one SQLite database (WAL, synchronous FULL,
// a busy timeout) reached through one connection. A submission is committed
// as one row holding its envelope and its whole message text as it goes on
// the wire; concurrent commits are gathered by one writer thread into one
// transaction (one fsync), each caller waiting for its batch's result. The
// delivery side takes due rows and records each attempt's end. Any thread;
// one mutex guards the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/spool/spool_database.h"

namespace larkpost {

constexpr size_t kMaxSpoolBatch = 256;         // commits that share one transaction, at most
constexpr int64_t kSpoolDeleteRetryMs = 1000;  // a delivered row's failed delete, tried again
// Room on the spool's disk a commit leaves free, so that deletes and the
// log's checkpoints always find some: a commit that would leave less is
// refused (503) rather than fail half-way.
constexpr int64_t kSpoolReserveBytes = 4 << 20;  // the log at its checkpoint, twice, and more
// The log is moved into the database each this many pages (4 KiB each), and
// cut back to kSpoolLogLimitBytes afterwards, so that it never holds much of
// the disk.
constexpr int kSpoolCheckpointPages = 256;
constexpr int64_t kSpoolLogLimitBytes = 4 << 20;

enum class SpoolState { Queued, Failed };

// One spooled message.
struct SpooledMessage {
    int64_t id = 0;
    std::string form;       // the operator's form, "" for none
    std::string server;     // the mail server it goes to
    int64_t createdMs = 0;  // wall clock, ms since the epoch
    int64_t nextAttemptMs = 0;
    int attempts = 0;
    std::string lastError;
    SpoolState state = SpoolState::Queued;
    std::string sender;                   // the envelope's MAIL FROM
    std::vector<std::string> recipients;  // the envelope's RCPT TOs, in order
    std::string text;                     // the data as sent, dot-stuffed, without the end mark
    // Rows of other stores in the same file that commit with the message or
    // not at all (its stored submission, its webhooks): each writes on the
    // spool's connection inside the commit's transaction; false with a
    // reason refuses the message. Only Commit runs them.
    std::vector<std::function<bool(SpoolDatabase&, std::string*)>> alongside;
};

// The number and the text's bytes of the rows, by state.
struct SpoolCounts {
    int64_t queued = 0;
    int64_t failed = 0;
    int64_t bytes = 0;
    int64_t oldestCreatedMs = 0;  // 0 when empty
};

class SpoolStore {
  public:
    ~SpoolStore();
    SpoolStore(const SpoolStore&) = delete;
    SpoolStore& operator=(const SpoolStore&) = delete;

    // Opens (creating when missing) the database at `path` and starts the
    // writer thread. Null with *reason when the file can't be opened, is no
    // database or fails its integrity check, or its schema can't be made.
    static std::unique_ptr<SpoolStore> Open(const std::string& path, int64_t maxMessages,
                                            int64_t maxBytes, std::string* reason);

    const std::string& Path() const { return m_path; }
    // New bounds for the commits after it (a reload).
    void SetBounds(int64_t maxMessages, int64_t maxBytes);

    // Commits `message` (its id and state ignored) as queued, due at once;
    // returns when its transaction has committed or failed. True with *id;
    // false with *reason (the bounds passed, or the database's error).
    bool Commit(const SpooledMessage& message, int64_t* id, std::string* reason);

    // Up to `limit` queued rows due at `nowMs`, oldest due first, none that
    // was taken and has not been recorded since (Remove, Reschedule,
    // MarkFailed or Release), so that two threads never take one. What is
    // taken is known to this process only: after a crash every row is due
    // as its next attempt says.
    std::vector<SpooledMessage> TakeDue(int64_t nowMs, size_t limit);
    // Gives a taken row back untouched.
    void Release(int64_t id);
    // The earliest next attempt of a queued row not taken, or -1 when none.
    int64_t NextDueMs();

    // The end of an attempt: delivered (the row goes), to be retried at
    // `nextMs`, or failed for good. False when the database refuses.
    bool Remove(int64_t id);
    bool Reschedule(int64_t id, int attempts, int64_t nextMs, const std::string& error);
    bool MarkFailed(int64_t id, int attempts, const std::string& error);

    SpoolCounts Counts();

    // The operator's side. Every row without its text (List), one row
    // whole (Get; false when there is none), a row due at once again,
    // failed or not (Retry; false when there is none), a row gone (Delete:
    // false when there is none, or a delivery thread holds it just now).
    std::vector<SpooledMessage> List();
    bool Get(int64_t id, SpooledMessage* message);
    bool Retry(int64_t id, int64_t nowMs);
    bool Delete(int64_t id);

    // Transactions the writer has committed or tried: fewer than the commits
    // when concurrent ones shared them.
    uint64_t Batches() const { return m_batches.load(); }

  private:
    struct Pending {
        const SpooledMessage* message;
        int64_t id = 0;
        bool done = false;
        bool ok = false;
        std::string reason;
    };

    SpoolStore() = default;
    void WriterLoop();
    void CommitBatch(std::vector<Pending*>& batch);
    void CommitBatchOnce(std::vector<Pending*>& batch);  // m_dbMutex held
    // Bytes a commit may still use: the disk's free room and the
    // database's free pages. m_dbMutex held.
    int64_t Room();
    // Runs `step` (one write); when the disk is full, moves the log into
    // the database, truncating it, and runs it once more. m_dbMutex held.
    template <typename Step>
    bool WriteWithRoom(Step step);
    bool DeleteRow(int64_t id);  // m_dbMutex held
    void HoldUntil(int64_t id, int64_t untilMs) { m_held[id] = untilMs; }

    std::string m_path;
    int64_t m_maxMessages = 0;
    int64_t m_maxBytes = 0;

    std::mutex m_dbMutex;  // the connection and the counts below
    SpoolDatabase m_db;
    int64_t m_rows = 0;
    int64_t m_bytes = 0;
    // Rows not to be taken before the time given (ms; INT64_MAX while a
    // thread holds one), kept when the database refused to record an
    // attempt's end, so that no row is sent again at once; and delivered
    // rows whose delete failed, deleted again before anything is taken.
    std::map<int64_t, int64_t> m_held;
    std::set<int64_t> m_undeleted;

    std::mutex m_queueMutex;  // the waiting commits and the writer's stop
    std::condition_variable m_queueReady;
    std::condition_variable m_batchDone;
    std::deque<Pending*> m_queue;
    bool m_stopping = false;
    std::thread m_writer;
    std::atomic<uint64_t> m_batches{0};
};

// The delay before attempt `attempts` + 1 after `attempts` transient
// failures: `retryMs` doubled each time, at most `retryMaxMs`.
int64_t SpoolRetryDelayMs(int attempts, int64_t retryMs, int64_t retryMaxMs);

}  // namespace larkpost
