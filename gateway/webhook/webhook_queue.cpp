// The webhook queue's tables in the spool's database and its reads and
// updates.
#include "gateway/webhook/webhook_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "gateway/spool/spool_database.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/webhook/webhook_signature.h"

namespace larkpost {
namespace {

// Stores webhook deliveries and disabled form and URL pairs in two SQLite tables, and decides
// which deliveries may run now. Enqueue writes rows due at once; TakeDue hands them out and marks
// each in m_held, and the caller ends each one through Remove, Reschedule or Release. The marks
// live in memory, so after a restart a row still in the table can be taken again. Methods that use
// m_db lock m_mutex once and the Locked helpers expect it held, because one thread can't lock a
// std::mutex twice. EnqueueRows takes no lock and works on the connection it is given.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS webhook_queue ("
    " row INTEGER PRIMARY KEY AUTOINCREMENT,"
    " webhook_id TEXT NOT NULL UNIQUE,"
    " form TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " next_attempt INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '',"
    " body BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS webhook_queue_due ON webhook_queue (next_attempt);"
    "CREATE TABLE IF NOT EXISTS webhook_disabled ("
    " form TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " since INTEGER NOT NULL,"
    " PRIMARY KEY (form, url));";

constexpr int64_t kUnrecordedHoldMs = 1000;  // a row whose end the database refused

}  // namespace

std::unique_ptr<WebhookQueue> WebhookQueue::Open(const std::string& path, std::string* reason) {
    std::unique_ptr<WebhookQueue> queue(new WebhookQueue());
    queue->m_path = path;
    if (!queue->m_db.Open(path, reason)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(queue->m_mutex);
    if (!queue->m_db.MakeTables(kSchema, reason)) {
        *reason = "cannot make the webhook tables: " + *reason;
        return nullptr;
    }
    return queue;
}

WebhookQueue::~WebhookQueue() = default;

// A statement that can't be prepared or stepped counts as not disabled, so a read error leaves the
// URL active.
bool WebhookQueue::IsDisabledLocked(const std::string& form, const std::string& url) {
    SpoolStatement select(m_db, "SELECT 1 FROM webhook_disabled WHERE form = ? AND url = ?");
    if (!select) {
        return false;
    }
    select.Bind(1, form);
    select.Bind(2, url);
    return sqlite3_step(select.get()) == SQLITE_ROW;
}

bool WebhookQueue::IsDisabled(const std::string& form, const std::string& url) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return IsDisabledLocked(form, url);
}

bool WebhookQueue::Enqueue(const std::string& form, const std::vector<std::string>& urls,
                           const std::string& body, int64_t nowMs, int* queued,
                           std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *queued = 0;
    // Disable takes the same lock, so no Disable on this object can fall between this check and
    // the commit. With no URL left the transaction is empty and the call still succeeds, with
    // *queued 0.
    const std::vector<std::string> active = ActiveUrlsLocked(form, urls);
    if (!m_db.Exec("BEGIN IMMEDIATE", reason)) {
        return false;
    }
    if (!EnqueueRows(m_db, form, active, body, nowMs, reason)) {
        m_db.ExecIgnoringFailure("ROLLBACK");
        return false;
    }
    if (!m_db.Exec("COMMIT", reason)) {
        // A COMMIT refused as busy leaves the transaction open in SQLite, and the next BEGIN on
        // this connection would then fail.
        m_db.ExecIgnoringFailure("ROLLBACK");
        return false;
    }
    *queued = static_cast<int>(active.size());
    return true;
}

std::vector<std::string> WebhookQueue::ActiveUrls(const std::string& form,
                                                  const std::vector<std::string>& urls) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ActiveUrlsLocked(form, urls);
}

std::vector<std::string> WebhookQueue::ActiveUrlsLocked(const std::string& form,
                                                        const std::vector<std::string>& urls) {
    std::vector<std::string> active;
    for (const std::string& url : urls) {
        if (!IsDisabledLocked(form, url)) {
            active.push_back(url);
        }
    }
    return active;
}

bool WebhookQueue::EnqueueRows(SpoolDatabase& db, const std::string& form,
                               const std::vector<std::string>& urls, const std::string& body,
                               int64_t nowMs, std::string* reason) {
    SpoolStatement insert(db,
                          "INSERT INTO webhook_queue (webhook_id, form, url, created, "
                          "next_attempt, body) VALUES (?, ?, ?, ?, ?, ?)");
    // Each URL gets its own id, so a URL listed twice gives two separate deliveries. On a false
    // return the rows already inserted are still in the open transaction, and its owner has to
    // roll it back, as Enqueue does.
    for (const std::string& url : urls) {
        const std::string id = NewWebhookId();
        if (insert) {
            // SQLite refuses new bindings on a stepped statement until it is reset, and this one
            // is used again for each URL.
            sqlite3_reset(insert.get());
            insert.Bind(1, id);
            insert.Bind(2, form);
            insert.Bind(3, url);
            insert.Bind(4, nowMs);
            insert.Bind(5, nowMs);
            insert.BindBlob(6, body);
        }
        if (!insert.Done()) {
            *reason = db.Error();
            return false;
        }
    }
    return true;
}

std::vector<QueuedWebhook> WebhookQueue::TakeDue(int64_t nowMs, size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QueuedWebhook> due;
    SpoolStatement select(
        m_db,
        "SELECT row, webhook_id, form, url, body, created, next_attempt, attempts, "
        "last_error FROM webhook_queue WHERE next_attempt <= ? "
        "ORDER BY next_attempt LIMIT ?");
    if (!select) {
        return due;
    }
    select.Bind(1, nowMs);
    // Held rows still match the query and may come first, so the limit grows by their number. With
    // limit 2 and three rows held, up to five rows are read, which leaves room for two free ones
    // even when the three held sort first.
    select.Bind(2, static_cast<int64_t>(limit + m_held.size()));
    while (due.size() < limit && sqlite3_step(select.get()) == SQLITE_ROW) {
        const int64_t row = sqlite3_column_int64(select.get(), 0);
        const auto held = m_held.find(row);
        if (held != m_held.end()) {
            // A hold whose time is still ahead skips the row; one that has run out is dropped and
            // the row is taken as usual.
            if (held->second > nowMs) {
                continue;
            }
            m_held.erase(held);
        }
        QueuedWebhook webhook;
        webhook.row = row;
        webhook.webhookId = select.Text(1);
        webhook.form = select.Text(2);
        webhook.url = select.Text(3);
        webhook.body = select.Text(4);
        webhook.createdMs = sqlite3_column_int64(select.get(), 5);
        webhook.nextAttemptMs = sqlite3_column_int64(select.get(), 6);
        webhook.attempts = sqlite3_column_int(select.get(), 7);
        webhook.lastError = select.Text(8);
        // From here the row belongs to the caller, who must report it through Remove, Reschedule
        // or Release; otherwise this process does not hand it out again.
        m_held[row] = std::numeric_limits<int64_t>::max();
        due.push_back(std::move(webhook));
    }
    return due;
}

void WebhookQueue::Release(int64_t row) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_held.erase(row);
}

int64_t WebhookQueue::NextDueMs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement select(m_db,
                          "SELECT row, next_attempt FROM webhook_queue ORDER BY next_attempt");
    if (!select) {
        return -1;
    }
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        const int64_t row = sqlite3_column_int64(select.get(), 0);
        const int64_t next = sqlite3_column_int64(select.get(), 1);
        const auto held = m_held.find(row);
        if (held == m_held.end()) {
            return next;
        }
        if (held->second != std::numeric_limits<int64_t>::max()) {
            return std::max(next, held->second);
        }
    }
    return -1;
}

bool WebhookQueue::Remove(int64_t row) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement remove(m_db, "DELETE FROM webhook_queue WHERE row = ?");
    if (remove) {
        remove.Bind(1, row);
    }
    if (!remove.Done()) {
        // Sent again a second later, at the worst: at least once.
        m_held[row] = SpoolNowMs() + kUnrecordedHoldMs;
        return false;
    }
    // AUTOINCREMENT keeps SQLite from giving a deleted row's number to a later row, so a number in
    // m_held can't come to mean another delivery.
    m_held.erase(row);
    return true;
}

bool WebhookQueue::Reschedule(int64_t row, int attempts, int64_t nextMs, const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement update(m_db,
                          "UPDATE webhook_queue SET attempts = ?, next_attempt = ?, last_error = ? "
                          "WHERE row = ?");
    if (update) {
        update.Bind(1, static_cast<int64_t>(attempts));
        update.Bind(2, nextMs);
        update.Bind(3, error);
        update.Bind(4, row);
    }
    if (!update.Done()) {
        // The table still has the old next attempt, so this hold is what delays the row: TakeDue
        // skips it until nowMs reaches nextMs. The new attempt count and error are not stored.
        m_held[row] = nextMs;
        return false;
    }
    m_held.erase(row);
    return true;
}

bool WebhookQueue::Disable(const std::string& form, const std::string& url, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string reason;
    if (!m_db.Exec("BEGIN IMMEDIATE", &reason)) {
        return false;
    }
    SpoolStatement insert(
        m_db, "INSERT OR REPLACE INTO webhook_disabled (form, url, since) VALUES (?, ?, ?)");
    SpoolStatement remove(m_db, "DELETE FROM webhook_queue WHERE form = ? AND url = ?");
    if (insert) {
        insert.Bind(1, form);
        insert.Bind(2, url);
        insert.Bind(3, nowMs);
    }
    if (remove) {
        remove.Bind(1, form);
        remove.Bind(2, url);
    }
    // The chain stops at the first failure, so COMMIT runs only after both changes went through,
    // and this call never stores one without the other.
    if (!insert.Done() || !remove.Done() || !m_db.Exec("COMMIT", &reason)) {
        m_db.ExecIgnoringFailure("ROLLBACK");
        return false;
    }
    return true;
}

bool WebhookQueue::Enable(const std::string& form, const std::string& url, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty *reason beside false is how the caller tells a webhook that was not disabled from a
    // database error, so text from an earlier call must go first.
    reason->clear();
    SpoolStatement remove(m_db, "DELETE FROM webhook_disabled WHERE form = ? AND url = ?");
    if (remove) {
        remove.Bind(1, form);
        remove.Bind(2, url);
    }
    if (!remove.Done()) {
        *reason = m_db.Error();
        return false;
    }
    return m_db.Changes() > 0;
}

namespace {

// Each row of `select` (form, url, a number) into *out.
bool ReadByWebhook(const SpoolDatabase& db, const char* select, std::map<FormWebhook, int64_t>* out,
                   std::string* reason) {
    SpoolStatement rows(db, select);
    if (!rows) {
        *reason = db.Error();
        return false;
    }
    out->clear();
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        (*out)[FormWebhook{rows.Text(0), rows.Text(1)}] = rows.Int(2);
    }
    // The loop also ends on an error such as SQLITE_BUSY; only SQLITE_DONE means that every row
    // was read. After an error *out may hold just a part of them.
    if (step != SQLITE_DONE) {
        *reason = db.Error();
        return false;
    }
    return true;
}

}  // namespace

bool WebhookQueue::DisabledSince(std::map<FormWebhook, int64_t>* out, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadByWebhook(m_db, "SELECT form, url, since FROM webhook_disabled", out, reason);
}

bool WebhookQueue::QueuedByWebhook(std::map<FormWebhook, int64_t>* out, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadByWebhook(m_db, "SELECT form, url, count(*) FROM webhook_queue GROUP BY form, url",
                         out, reason);
}

int64_t WebhookQueue::Queued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement count(m_db, "SELECT count(*) FROM webhook_queue");
    // Rows a thread has taken count as well, since they are still in the table. A failed read
    // gives 0, the same as an empty queue.
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return 0;
    }
    return sqlite3_column_int64(count.get(), 0);
}

}  // namespace larkpost
