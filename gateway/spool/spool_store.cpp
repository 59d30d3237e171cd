// The spool's database: its schema, the writer thread's group commit, and the
// delivery side's reads and updates.
#include "gateway/spool/spool_store.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace larkpost {

namespace {

// The size column repeats the text's length so that totals can be summed without reading the
// texts. The index serves the due query, which picks by state and orders by next_attempt.
// AUTOINCREMENT keeps a deleted row's id from being given to a later message, which matters
// because holds are kept by id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS message ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " form TEXT NOT NULL,"
    " server TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " next_attempt INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " state TEXT NOT NULL CHECK (state IN ('queued', 'failed')),"
    " sender TEXT NOT NULL,"
    " recipients TEXT NOT NULL,"
    " text BLOB NOT NULL,"
    " size INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS message_due ON message (state, next_attempt);";

// Packs a recipient list into one column; SplitLines undoes it. This works because CommitBatchOnce
// refuses recipients that hold a line break.
std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) {
            out += '\n';
        }
        out += line;
    }
    return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        // The last line has no break after it, so npos is cut to the text's size. For "a\nb" the
        // ends are 1 and 3, and start then becomes 4, past the size of 3, which ends the loop. An
        // empty text gives no lines.
        const size_t end = std::min(text.find('\n', start), text.size());
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

// The first attempt gets retryMs and each later one twice the delay before it, up to retryMaxMs.
// Doubling stops once the limit is reached, so a large attempt count does not go on multiplying:
// with 60000 and 3600000, attempt 3 gives 240000 and attempt 50 gives 3600000.
int64_t SpoolRetryDelayMs(int attempts, int64_t retryMs, int64_t retryMaxMs) {
    int64_t delay = retryMs;
    for (int i = 1; i < attempts && delay < retryMaxMs; ++i) {
        delay *= 2;
    }
    return std::min(delay, retryMaxMs);
}

// Nothing here takes a mutex, because the writer thread starts last and no one else has the store
// yet. Every earlier return destroys a store whose m_writer was not started, which is why the
// destructor tests joinable.
std::unique_ptr<SpoolStore> SpoolStore::Open(const std::string& path, int64_t maxMessages,
                                             int64_t maxBytes, std::string* reason) {
    std::unique_ptr<SpoolStore> store(new SpoolStore());
    store->m_path = path;
    store->m_maxMessages = maxMessages;
    store->m_maxBytes = maxBytes;
    if (!store->m_db.Open(path, reason)) {
        return nullptr;
    }
    // SQLite may open a file it cannot write as read-only and still report success, so the mode is
    // asked for; otherwise the first commit would be what failed.
    if (sqlite3_db_readonly(store->m_db.get(), "main") == 1) {
        *reason = "cannot open it: the file is read-only";
        return nullptr;
    }
    {
        // The inner scope finalizes the statement before the journal mode is changed. A check
        // stopped at its first row is still active, and SQLite refuses to enter WAL mode while
        // another statement runs.
        SpoolStatement check(store->m_db, "PRAGMA quick_check");
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW || check.Text(0) != "ok") {
            *reason =
                "it is no sound spool database: " + (check ? check.Text(0) : store->m_db.Error());
            if (!check || check.Text(0).empty()) {
                *reason = "it is no sound spool database: " + store->m_db.Error();
            }
            return nullptr;
        }
    }
    {
        SpoolStatement wal(store->m_db, "PRAGMA journal_mode = WAL");
        if (!wal || sqlite3_step(wal.get()) != SQLITE_ROW || wal.Text(0) != "wal") {
            *reason = "cannot turn on its write-ahead log: " + store->m_db.Error();
            return nullptr;
        }
    }
    // Both settings belong to this connection, so they are made at each opening.
    const std::string limits =
        "PRAGMA wal_autocheckpoint = " + std::to_string(kSpoolCheckpointPages) +
        "; PRAGMA journal_size_limit = " + std::to_string(kSpoolLogLimitBytes);
    if (!store->m_db.Exec(limits.c_str(), reason) || !store->m_db.MakeTables(kSchema, reason)) {
        *reason = "cannot make its schema: " + *reason;
        return nullptr;
    }
    {
        // Starts the running totals that CommitBatchOnce and DeleteRow keep up, so that the bounds
        // are tested without summing the table for each message. Failed rows count too: they stay
        // in the table and take room until deleted.
        SpoolStatement count(store->m_db, "SELECT count(*), coalesce(sum(size), 0) FROM message");
        if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
            *reason = "cannot read it: " + store->m_db.Error();
            return nullptr;
        }
        store->m_rows = sqlite3_column_int64(count.get(), 0);
        store->m_bytes = sqlite3_column_int64(count.get(), 1);
    }
    store->m_writer = std::thread([s = store.get()] { s->WriterLoop(); });
    return store;
}

// Takes the database mutex because CommitBatchOnce reads the bounds under it, so one batch is
// judged by one pair. Lower bounds refuse new messages and leave the stored ones alone.
void SpoolStore::SetBounds(int64_t maxMessages, int64_t maxBytes) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    m_maxMessages = maxMessages;
    m_maxBytes = maxBytes;
}

// The writer empties the queue before it ends, so commits already waiting get their real answer; a
// Commit that comes after m_stopping is set is refused.
SpoolStore::~SpoolStore() {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueReady.notify_all();
    if (m_writer.joinable()) {
        m_writer.join();
    }
}

bool SpoolStore::Commit(const SpooledMessage& message, int64_t* id, std::string* reason) {
    Pending pending;
    // The writer gets pointers to this stack object and to the caller's message, with no copy.
    // That holds because the wait below does not end before the writer has set done.
    pending.message = &message;
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_stopping) {
        *reason = "the spool is closing";
        return false;
    }
    m_queue.push_back(&pending);
    m_queueReady.notify_one();
    m_batchDone.wait(lock, [&pending] { return pending.done; });
    if (!pending.ok) {
        *reason = pending.reason;
        return false;
    }
    *id = pending.id;
    return true;
}

// Takes what has queued up, at most kMaxSpoolBatch messages, and commits it as one transaction, so
// that many callers share one flush to the disk. While the commit runs the queue mutex is free,
// and the messages that arrive meanwhile form the next batch.
void SpoolStore::WriterLoop() {
    std::vector<Pending*> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueReady.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // An empty queue, not m_stopping, ends the thread, so a stop with messages still
            // queued goes round until they are written.
            if (m_queue.empty()) {
                return;  // stopping, and every commit answered
            }
            while (!m_queue.empty() && batch.size() < kMaxSpoolBatch) {
                batch.push_back(m_queue.front());
                m_queue.pop_front();
            }
        }
        CommitBatch(batch);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            // Once done is set and the mutex released, a caller may return and its Pending is
            // gone; after this block the batch's pointers are dropped without being followed.
            for (Pending* pending : batch) {
                pending->done = true;
            }
        }
        // All waiters share one condition variable and each tests its own done, so waking a single
        // one could pick a caller of another batch.
        m_batchDone.notify_all();
        batch.clear();
    }
}

// The step may run twice, so it has to prepare its own statements and change counters only after
// it succeeded, as DeleteRow does. The caller holds m_dbMutex.
template <typename Step>
bool SpoolStore::WriteWithRoom(Step step) {
    if (step()) {
        return true;
    }
    // The step's statement is finalized by now, and with it the connection's
    // error code: a full disk is not told from other failures, so any one
    // gets the checkpoint and the second try.
    m_db.ExecIgnoringFailure("PRAGMA wal_checkpoint(TRUNCATE)");
    return step();
}

// Commits the batch and, when a reason shows the database or disk was full, tries once more with
// the messages that did not get in. Messages already committed have ok set and are left out, so
// none is stored twice.
void SpoolStore::CommitBatch(std::vector<Pending*>& batch) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    ++m_batches;
    CommitBatchOnce(batch);
    bool full = false;
    for (Pending* pending : batch) {
        // SQLite's message for a full disk contains this word. The text is searched because the
        // error code has been overwritten by the statements run since.
        full = full || (!pending->ok && pending->reason.find("full") != std::string::npos);
    }
    if (full) {
        // The log may hold the disk's room: moved into the database and
        // truncated, it gives it back for one more try.
        m_db.ExecIgnoringFailure("PRAGMA wal_checkpoint(TRUNCATE)");
        for (Pending* pending : batch) {
            if (!pending->ok) {
                // CommitBatchOnce takes an empty reason to mean that a message has no failure of
                // its own yet, so a reason from the first try must not stay.
                pending->reason.clear();
            }
        }
        std::vector<Pending*> again;
        for (Pending* pending : batch) {
            if (!pending->ok) {
                again.push_back(pending);
            }
        }
        CommitBatchOnce(again);
    }
}

int64_t SpoolStore::Room() {
    // The slash is kept in the directory, so "/spool.db" gives "/" and not an empty path; a bare
    // file name gives the current directory.
    const std::string dir =
        m_path.find('/') == std::string::npos ? "." : m_path.substr(0, m_path.rfind('/') + 1);
    struct statvfs disk {};
    if (statvfs(dir.c_str(), &disk) != 0) {
        return std::numeric_limits<int64_t>::max();  // the commit itself will tell
    }
    int64_t room = static_cast<int64_t>(disk.f_bavail) * static_cast<int64_t>(disk.f_frsize);
    SpoolStatement pages(m_db, "PRAGMA freelist_count");
    SpoolStatement size(m_db, "PRAGMA page_size");
    if (pages && size && sqlite3_step(pages.get()) == SQLITE_ROW &&
        sqlite3_step(size.get()) == SQLITE_ROW) {
        room += sqlite3_column_int64(pages.get(), 0) * sqlite3_column_int64(size.get(), 0);
    }
    return room;
}

// Writes one batch in one transaction. A message refused here gets its reason and is passed over
// while the others go on; ok is set after COMMIT alone, so no caller hears of success before the
// rows are on the disk. The caller holds m_dbMutex.
void SpoolStore::CommitBatchOnce(std::vector<Pending*>& batch) {
    std::string reason;
    int64_t room = Room();
    // IMMEDIATE takes the write lock at the start, so another process's lock is waited for here,
    // within the busy timeout, and not met halfway through the batch.
    if (!m_db.Exec("BEGIN IMMEDIATE", &reason)) {
        for (Pending* pending : batch) {
            pending->reason = "cannot begin a transaction: " + reason;
        }
        return;
    }
    SpoolStatement insert(
        m_db,
        "INSERT INTO message (form, server, created, next_attempt, state, sender, "
        "recipients, text, size) VALUES (?, ?, ?, ?, 'queued', ?, ?, ?, ?)");
    // The totals are advanced in copies and stored after COMMIT, so each way out through a
    // rollback leaves m_rows and m_bytes as they were.
    int64_t rows = m_rows;
    int64_t bytes = m_bytes;
    std::vector<Pending*> inserted;
    for (Pending* pending : batch) {
        const SpooledMessage& m = *pending->message;
        const int64_t size = static_cast<int64_t>(m.text.size());
        // Counts the rows this batch has inserted so far: with a bound of 100 and 98 stored, two
        // messages go in and the third is refused at 101.
        if (rows + 1 > m_maxMessages) {
            pending->reason = "the spool holds spool-max-messages (" +
                              std::to_string(m_maxMessages) + ") messages";
            continue;
        }
        // The loop goes on after a refusal, since a smaller message later in the batch may still
        // fit.
        if (bytes + size > m_maxBytes) {
            pending->reason =
                "the spool would pass spool-max-bytes (" + std::to_string(m_maxBytes) + ")";
            continue;
        }
        // A row takes its text and, in the log and then the database, as
        // much again.
        if (room - 2 * size < kSpoolReserveBytes) {
            pending->reason = "the disk holding the spool has too little room";
            continue;
        }
        room -= 2 * size;
        // A recipient "a\nb" would come back from SplitLines as two addresses, so line breaks are
        // refused before the list is joined.
        bool lineBreak = HoldsLineBreak(m.sender);
        for (const std::string& recipient : m.recipients) {
            lineBreak = lineBreak || HoldsLineBreak(recipient);
        }
        if (lineBreak || m.recipients.empty()) {
            pending->reason = "an envelope address is empty or holds a line break";
            continue;
        }
        if (!insert) {
            pending->reason = m_db.Error();
            continue;
        }
        // The message and the rows beside it commit together or not at all.
        const bool savepoint = !m.alongside.empty();
        // The savepoint lets a failure in this message's own writes be undone without losing the
        // messages inserted before it. A message with nothing alongside is a single INSERT, which
        // SQLite undoes by itself.
        if (savepoint && !m_db.Exec("SAVEPOINT alongside", &pending->reason)) {
            continue;
        }
        // Bound without a copy, so it needs a name and a life that lasts through the step.
        const std::string recipients = JoinLines(m.recipients);
        // A statement that was stepped must be reset before SQLite accepts new bindings; on the
        // first round this does nothing.
        sqlite3_reset(insert.get());
        insert.Bind(1, m.form);
        insert.Bind(2, m.server);
        insert.Bind(3, m.createdMs);
        // The first attempt is due at the creation time, so a new message can be taken at once.
        insert.Bind(4, m.createdMs);
        insert.Bind(5, m.sender);
        insert.Bind(6, recipients);
        insert.BindBlob(7, m.text);
        insert.Bind(8, size);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            pending->reason = m_db.Error();
            sqlite3_reset(insert.get());
            // Autocommit being on means SQLite has already ended the transaction itself, as it can
            // after a disk error. Going on would commit each further row alone, outside the batch,
            // so the whole batch is given up and messages inserted earlier in it lose their ids.
            if (sqlite3_errcode(m_db.get()) == SQLITE_FULL ||
                sqlite3_get_autocommit(m_db.get()) != 0) {
                // Nothing more goes into this transaction.
                m_db.ExecIgnoringFailure("ROLLBACK");
                for (Pending* other : batch) {
                    if (other->reason.empty()) {
                        other->reason = "the commit failed: " + pending->reason;
                    }
                    other->id = 0;
                }
                return;
            }
            if (savepoint) {
                // ROLLBACK TO undoes the writes but leaves the savepoint in place; RELEASE takes
                // it away, so that the next message opens its own.
                m_db.ExecIgnoringFailure("ROLLBACK TO alongside");
                m_db.ExecIgnoringFailure("RELEASE alongside");
            }
            continue;
        }
        // Read before the alongside writes, since an INSERT among them would change the
        // connection's last row id.
        pending->id = sqlite3_last_insert_rowid(m_db.get());
        if (savepoint) {
            bool written = true;
            // The writes get this same connection and so join the open transaction. The first one
            // to fail ends the loop, and the message's row is undone with them.
            for (const auto& write : m.alongside) {
                if (!write(m_db, &pending->reason)) {
                    written = false;
                    break;
                }
            }
            if (!written) {
                pending->id = 0;
                m_db.ExecIgnoringFailure("ROLLBACK TO alongside");
                m_db.ExecIgnoringFailure("RELEASE alongside");
                if (sqlite3_get_autocommit(m_db.get()) != 0) {
                    // The transaction itself ended: nothing more goes into it.
                    for (Pending* other : batch) {
                        if (other->reason.empty()) {
                            other->reason = "the commit failed: " + pending->reason;
                        }
                        other->id = 0;
                    }
                    return;
                }
                continue;
            }
            m_db.ExecIgnoringFailure("RELEASE alongside");
        }
        inserted.push_back(pending);
        ++rows;
        bytes += size;
    }
    if (!m_db.Exec("COMMIT", &reason)) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail.
        m_db.ExecIgnoringFailure("ROLLBACK");
        for (Pending* pending : inserted) {
            pending->id = 0;
            pending->reason = "the commit failed: " + reason;
        }
        return;
    }
    for (Pending* pending : inserted) {
        pending->ok = true;
    }
    m_rows = rows;
    m_bytes = bytes;
}

// Hands out up to limit due messages and holds each one in m_held, so that two threads do not take
// the same row. The statements here leave the row 'queued': after a crash, a message taken but not
// finished is found again.
std::vector<SpooledMessage> SpoolStore::TakeDue(int64_t nowMs, size_t limit) {
    std::vector<SpooledMessage> due;
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Messages delivered but not yet deleted come first: each delete is tried again, and on
    // success both the hold and the mark go. On failure the hold is renewed.
    for (auto it = m_undeleted.begin(); it != m_undeleted.end();) {
        if (WriteWithRoom([&] { return DeleteRow(*it); })) {
            m_held.erase(*it);
            it = m_undeleted.erase(it);
        } else {
            HoldUntil(*it, nowMs + kSpoolDeleteRetryMs);
            ++it;
        }
    }
    SpoolStatement select(m_db,
                          "SELECT id, form, server, created, next_attempt, attempts, last_error, "
                          "sender, recipients, text FROM message WHERE state = 'queued' AND "
                          "next_attempt <= ? ORDER BY next_attempt, id LIMIT ?");
    if (!select) {
        return due;
    }
    select.Bind(1, nowMs);
    // Held rows can match the query and are skipped below, so the limit is widened by their
    // number: for 16 messages with 5 held, 21 rows are asked for, enough to reach 16 free ones.
    select.Bind(2, static_cast<int64_t>(limit + m_held.size()));
    while (due.size() < limit && sqlite3_step(select.get()) == SQLITE_ROW) {
        SpooledMessage m;
        m.id = sqlite3_column_int64(select.get(), 0);
        // A hold whose time has passed no longer blocks the row, but a delivered one waiting for
        // its delete is skipped whatever its hold says.
        if (const auto held = m_held.find(m.id);
            (held != m_held.end() && held->second > nowMs) || m_undeleted.count(m.id) != 0) {
            continue;
        }
        m.form = select.Text(1);
        m.server = select.Text(2);
        m.createdMs = sqlite3_column_int64(select.get(), 3);
        m.nextAttemptMs = sqlite3_column_int64(select.get(), 4);
        m.attempts = sqlite3_column_int(select.get(), 5);
        m.lastError = select.Text(6);
        m.sender = select.Text(7);
        m.recipients = SplitLines(select.Text(8));
        m.text = select.Text(9);
        due.push_back(std::move(m));
    }
    for (const SpooledMessage& m : due) {
        // The largest value stands for a hold with no end of its own. Release, Remove, Reschedule
        // or MarkFailed settles it when the thread is done with the message.
        HoldUntil(m.id, std::numeric_limits<int64_t>::max());
    }
    return due;
}

// The row itself was not changed by the taking, so dropping the hold makes it due again at its old
// time with its old attempt count.
void SpoolStore::Release(int64_t id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    m_held.erase(id);
}

// Gives the earliest time at which a queued message can be taken, or -1 when there is none or the
// query cannot be prepared; SpoolDelivery's Pass then waits for its housekeeping time.
int64_t SpoolStore::NextDueMs() {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SpoolStatement select(m_db,
                          "SELECT id, next_attempt FROM message WHERE state = 'queued' "
                          "ORDER BY next_attempt, id LIMIT ?");
    if (!select) {
        return -1;
    }
    // A held row is due when its hold ends, and a taken one is no one
    // else's to wait for.
    select.Bind(1, static_cast<int64_t>(m_held.size() + 1));
    int64_t next = -1;
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        int64_t due = sqlite3_column_int64(select.get(), 1);
        if (const auto held = m_held.find(sqlite3_column_int64(select.get(), 0));
            held != m_held.end()) {
            if (held->second == std::numeric_limits<int64_t>::max()) {
                continue;
            }
            // The later of the two times counts: a row due at 1000 but held until 61000 is due at
            // 61000, and with a free row at 5000 the answer is 5000. Asking for one row more than
            // are held makes sure that a free row is seen if there is one.
            due = std::max(due, held->second);
        }
        next = next < 0 ? due : std::min(next, due);
    }
    return next;
}

// Reads the size first, since m_bytes must fall by it once the row is gone. False also when no
// such row exists. The totals change after the delete has succeeded, so a failed try can be
// repeated by WriteWithRoom without counting twice. The caller holds m_dbMutex.
bool SpoolStore::DeleteRow(int64_t id) {
    SpoolStatement size(m_db, "SELECT size FROM message WHERE id = ?");
    size.Bind(1, id);
    if (!size || sqlite3_step(size.get()) != SQLITE_ROW) {
        return false;
    }
    const int64_t bytes = sqlite3_column_int64(size.get(), 0);
    SpoolStatement remove(m_db, "DELETE FROM message WHERE id = ?");
    remove.Bind(1, id);
    if (!remove || sqlite3_step(remove.get()) != SQLITE_DONE) {
        return false;
    }
    --m_rows;
    m_bytes -= bytes;
    return true;
}

bool SpoolStore::Remove(int64_t id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!WriteWithRoom([&] { return DeleteRow(id); })) {
        // Delivered all the same: never sent again by this process, its
        // delete tried again before the next rows are taken.
        m_undeleted.insert(id);
        HoldUntil(id, std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                              .count() +
                          kSpoolDeleteRetryMs);
        return false;
    }
    m_held.erase(id);
    return true;
}

// Records the failed attempt and lets go of the row, which stays out of reach until nextMs by its
// own next_attempt.
bool SpoolStore::Reschedule(int64_t id, int attempts, int64_t nextMs, const std::string& error) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    const bool ok = WriteWithRoom([&] {
        SpoolStatement update(m_db,
                              "UPDATE message SET attempts = ?, next_attempt = ?, last_error = ? "
                              "WHERE id = ?");
        update.Bind(1, attempts);
        update.Bind(2, nextMs);
        update.Bind(3, error);
        update.Bind(4, id);
        return update && sqlite3_step(update.get()) == SQLITE_DONE;
    });
    if (ok) {
        m_held.erase(id);
    } else {
        // The row still carries its old, past time, so the hold keeps the delay in its place; the
        // new attempt count and error are not stored in this case.
        HoldUntil(id, nextMs);
    }
    return ok;
}

// Keeps the message in the table as 'failed', where List and Get still show it and the due query
// passes it by. It goes on counting against the spool's bounds until it is deleted.
bool SpoolStore::MarkFailed(int64_t id, int attempts, const std::string& error) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    const bool ok = WriteWithRoom([&] {
        SpoolStatement update(m_db,
                              "UPDATE message SET attempts = ?, state = 'failed', last_error = ? "
                              "WHERE id = ?");
        update.Bind(1, attempts);
        update.Bind(2, error);
        update.Bind(3, id);
        return update && sqlite3_step(update.get()) == SQLITE_DONE;
    });
    if (ok) {
        m_held.erase(id);
    } else {
        HoldUntil(id, std::numeric_limits<int64_t>::max());  // failed for this process
    }
    return ok;
}

// Leaves the message texts out, so listing a large spool does not load them; Get reads the text of
// one message.
std::vector<SpooledMessage> SpoolStore::List() {
    std::vector<SpooledMessage> rows;
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SpoolStatement select(
        m_db,
        "SELECT id, form, server, created, next_attempt, attempts, last_error, state, "
        "sender, recipients FROM message ORDER BY id");
    while (select && sqlite3_step(select.get()) == SQLITE_ROW) {
        SpooledMessage m;
        m.id = sqlite3_column_int64(select.get(), 0);
        m.form = select.Text(1);
        m.server = select.Text(2);
        m.createdMs = sqlite3_column_int64(select.get(), 3);
        m.nextAttemptMs = sqlite3_column_int64(select.get(), 4);
        m.attempts = sqlite3_column_int(select.get(), 5);
        m.lastError = select.Text(6);
        // The table's CHECK allows two states, so whatever is not "failed" is queued.
        m.state = select.Text(7) == "failed" ? SpoolState::Failed : SpoolState::Queued;
        m.sender = select.Text(8);
        m.recipients = SplitLines(select.Text(9));
        rows.push_back(std::move(m));
    }
    return rows;
}

bool SpoolStore::Get(int64_t id, SpooledMessage* message) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    SpoolStatement select(
        m_db,
        "SELECT form, server, created, next_attempt, attempts, last_error, state, "
        "sender, recipients, text FROM message WHERE id = ?");
    select.Bind(1, id);
    // Returns before anything is assigned, so *message is unchanged when the id is unknown or the
    // read fails.
    if (!select || sqlite3_step(select.get()) != SQLITE_ROW) {
        return false;
    }
    message->id = id;
    message->form = select.Text(0);
    message->server = select.Text(1);
    message->createdMs = sqlite3_column_int64(select.get(), 2);
    message->nextAttemptMs = sqlite3_column_int64(select.get(), 3);
    message->attempts = sqlite3_column_int(select.get(), 4);
    message->lastError = select.Text(5);
    message->state = select.Text(6) == "failed" ? SpoolState::Failed : SpoolState::Queued;
    message->sender = select.Text(7);
    message->recipients = SplitLines(select.Text(8));
    message->text = select.Text(9);
    return true;
}

// Makes the message due at nowMs whether it was failed or queued. Its attempt count and creation
// time stay, so the retry delay goes on from where it was, and a message past its lifetime is
// marked failed again by Record after one more transient failure.
bool SpoolStore::Retry(int64_t id, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    const bool ok = WriteWithRoom([&] {
        SpoolStatement update(m_db,
                              "UPDATE message SET state = 'queued', next_attempt = ? WHERE id = ?");
        update.Bind(1, nowMs);
        update.Bind(2, id);
        return update && sqlite3_step(update.get()) == SQLITE_DONE;
    });
    // An UPDATE that matches no row also ends without an error, so an unknown id shows only in the
    // count of changed rows.
    if (!ok || m_db.Changes() == 0) {
        return false;
    }
    // A failed row held for good by this process is free to go again.
    if (const auto held = m_held.find(id); held != m_held.end() &&
                                           held->second == std::numeric_limits<int64_t>::max() &&
                                           m_undeleted.count(id) == 0) {
        // Taken by a thread just now: it records its own end.
    } else if (held != m_held.end()) {
        m_held.erase(held);
    }
    return true;
}

bool SpoolStore::Delete(int64_t id) {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // A hold with an end, such as one kept for a retry delay, does not stop the delete, and
    // neither does the mark of a message already delivered.
    if (const auto held = m_held.find(id); held != m_held.end() &&
                                           held->second == std::numeric_limits<int64_t>::max() &&
                                           m_undeleted.count(id) == 0) {
        return false;  // a delivery thread is sending it
    }
    if (!WriteWithRoom([&] { return DeleteRow(id); })) {
        return false;
    }
    m_held.erase(id);
    // With the mark gone, TakeDue does not go on trying to delete a row that no longer exists.
    m_undeleted.erase(id);
    return true;
}

SpoolCounts SpoolStore::Counts() {
    SpoolCounts counts;
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // Each comparison gives 1 or 0, so its sum is the number of rows in that state, and one query
    // yields all four figures. On an empty table the first two sums are NULL, which SQLite reads
    // back as 0; the oldest time is then 0 as well.
    SpoolStatement select(m_db,
                          "SELECT sum(state = 'queued'), sum(state = 'failed'), "
                          "coalesce(sum(size), 0), coalesce(min(created), 0) FROM message");
    if (select && sqlite3_step(select.get()) == SQLITE_ROW) {
        counts.queued = sqlite3_column_int64(select.get(), 0);
        counts.failed = sqlite3_column_int64(select.get(), 1);
        counts.bytes = sqlite3_column_int64(select.get(), 2);
        counts.oldestCreatedMs = sqlite3_column_int64(select.get(), 3);
    }
    return counts;
}

}  // namespace larkpost
