// The webhook queue's tables in the spool's database and its reads and
// updates.
#include "gateway/webhook/webhook_queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "gateway/spool/spool_delivery.h"
#include "gateway/spool/spool_store.h"
#include "gateway/webhook/webhook_signature.h"

namespace larkpost {
namespace {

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

std::string DbError(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "out of memory";
}

// A statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

    void Bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void Bind(int index, const std::string& text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    void BindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_STATIC);
    }
    bool Done() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_DONE; }
    std::string Text(int column) const {
        const void* data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
    }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

std::unique_ptr<WebhookQueue> WebhookQueue::Open(const std::string& path, std::string* reason) {
    std::unique_ptr<WebhookQueue> queue(new WebhookQueue());
    queue->m_path = path;
    if (sqlite3_open_v2(path.c_str(), &queue->m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *reason = "cannot open it: " + DbError(queue->m_db);
        return nullptr;
    }
    sqlite3_busy_timeout(queue->m_db, kSpoolBusyTimeoutMs);
    std::lock_guard<std::mutex> lock(queue->m_mutex);
    if (!queue->Exec("PRAGMA synchronous = FULL", reason) || !queue->Exec(kSchema, reason)) {
        *reason = "cannot make the webhook tables: " + *reason;
        return nullptr;
    }
    return queue;
}

WebhookQueue::~WebhookQueue() {
    sqlite3_close_v2(m_db);
}

bool WebhookQueue::Exec(const char* sql, std::string* reason) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *reason = message != nullptr ? message : DbError(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool WebhookQueue::IsDisabledLocked(const std::string& form, const std::string& url) {
    Statement select(m_db, "SELECT 1 FROM webhook_disabled WHERE form = ? AND url = ?");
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
    if (!Exec("BEGIN IMMEDIATE", reason)) {
        return false;
    }
    int made = 0;
    for (const std::string& url : urls) {
        if (IsDisabledLocked(form, url)) {
            continue;
        }
        Statement insert(m_db,
                         "INSERT INTO webhook_queue (webhook_id, form, url, created, "
                         "next_attempt, body) VALUES (?, ?, ?, ?, ?, ?)");
        const std::string id = NewWebhookId();
        if (insert) {
            insert.Bind(1, id);
            insert.Bind(2, form);
            insert.Bind(3, url);
            insert.Bind(4, nowMs);
            insert.Bind(5, nowMs);
            insert.BindBlob(6, body);
        }
        if (!insert.Done()) {
            *reason = DbError(m_db);
            std::string ignored;
            Exec("ROLLBACK", &ignored);
            return false;
        }
        ++made;
    }
    if (!Exec("COMMIT", reason)) {
        std::string ignored;
        Exec("ROLLBACK", &ignored);
        return false;
    }
    *queued = made;
    return true;
}

std::vector<QueuedWebhook> WebhookQueue::TakeDue(int64_t nowMs, size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QueuedWebhook> due;
    Statement select(m_db,
                     "SELECT row, webhook_id, form, url, body, created, next_attempt, attempts, "
                     "last_error FROM webhook_queue WHERE next_attempt <= ? "
                     "ORDER BY next_attempt LIMIT ?");
    if (!select) {
        return due;
    }
    select.Bind(1, nowMs);
    select.Bind(2, static_cast<int64_t>(limit + m_held.size()));
    while (due.size() < limit && sqlite3_step(select.get()) == SQLITE_ROW) {
        const int64_t row = sqlite3_column_int64(select.get(), 0);
        const auto held = m_held.find(row);
        if (held != m_held.end()) {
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
    Statement select(m_db, "SELECT row, next_attempt FROM webhook_queue ORDER BY next_attempt");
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
    Statement remove(m_db, "DELETE FROM webhook_queue WHERE row = ?");
    if (remove) {
        remove.Bind(1, row);
    }
    if (!remove.Done()) {
        // Sent again a second later, at the worst: at least once.
        m_held[row] = SpoolNowMs() + kUnrecordedHoldMs;
        return false;
    }
    m_held.erase(row);
    return true;
}

bool WebhookQueue::Reschedule(int64_t row, int attempts, int64_t nextMs, const std::string& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement update(m_db,
                     "UPDATE webhook_queue SET attempts = ?, next_attempt = ?, last_error = ? "
                     "WHERE row = ?");
    if (update) {
        update.Bind(1, static_cast<int64_t>(attempts));
        update.Bind(2, nextMs);
        update.Bind(3, error);
        update.Bind(4, row);
    }
    if (!update.Done()) {
        m_held[row] = nextMs;
        return false;
    }
    m_held.erase(row);
    return true;
}

bool WebhookQueue::Disable(const std::string& form, const std::string& url, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string reason;
    if (!Exec("BEGIN IMMEDIATE", &reason)) {
        return false;
    }
    Statement insert(m_db,
                     "INSERT OR REPLACE INTO webhook_disabled (form, url, since) VALUES (?, ?, ?)");
    Statement remove(m_db, "DELETE FROM webhook_queue WHERE form = ? AND url = ?");
    if (insert) {
        insert.Bind(1, form);
        insert.Bind(2, url);
        insert.Bind(3, nowMs);
    }
    if (remove) {
        remove.Bind(1, form);
        remove.Bind(2, url);
    }
    if (!insert.Done() || !remove.Done() || !Exec("COMMIT", &reason)) {
        Exec("ROLLBACK", &reason);
        return false;
    }
    return true;
}

int64_t WebhookQueue::Queued() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement count(m_db, "SELECT count(*) FROM webhook_queue");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return 0;
    }
    return sqlite3_column_int64(count.get(), 0);
}

}  // namespace larkpost
