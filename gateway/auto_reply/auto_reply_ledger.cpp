// The auto-reply ledger's table, its claims and their pruning.
#include "gateway/auto_reply/auto_reply_ledger.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include "gateway/spool/spool_store.h"

namespace larkpost {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS auto_reply ("
    " form TEXT NOT NULL,"
    " address TEXT NOT NULL,"  // AutoReplyAddressKey
    " sent INTEGER NOT NULL,"  // ms since the epoch
    " PRIMARY KEY (form, address)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS auto_reply_sent ON auto_reply (form, sent);"
    "CREATE INDEX IF NOT EXISTS auto_reply_age ON auto_reply (sent);";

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
    // One step of a statement that returns no row.
    bool Done() { return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_DONE; }

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace

std::string NormalAutoReplyAddress(std::string_view address) {
    std::string normal(address);
    for (char& ch : normal) {
        if (ch >= 'A' && ch <= 'Z') {
            ch = static_cast<char>(ch - 'A' + 'a');
        }
    }
    return normal;
}

std::string AutoReplyAddressKey(std::string_view address) {
    const std::string normal = NormalAutoReplyAddress(address);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(normal.data(), normal.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        return {};  // no digest: Claim refuses an empty key
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::unique_ptr<AutoReplyLedger> AutoReplyLedger::Open(const std::string& path,
                                                       std::string* reason) {
    std::unique_ptr<AutoReplyLedger> ledger(new AutoReplyLedger());
    ledger->m_path = path;
    if (sqlite3_open_v2(path.c_str(), &ledger->m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *reason = "cannot open it: " + DbError(ledger->m_db);
        return nullptr;
    }
    // The spool's writer and other processes hold the file's lock as long at most.
    sqlite3_busy_timeout(ledger->m_db, kSpoolBusyTimeoutMs);
    std::lock_guard<std::mutex> lock(ledger->m_mutex);
    if (!ledger->Exec("PRAGMA synchronous = FULL", reason) || !ledger->Exec(kSchema, reason)) {
        *reason = "cannot make the auto-replies' table: " + *reason;
        return nullptr;
    }
    return ledger;
}

AutoReplyLedger::~AutoReplyLedger() {
    sqlite3_close_v2(m_db);
}

bool AutoReplyLedger::Exec(const char* sql, std::string* reason) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *reason = message != nullptr ? message : DbError(m_db);
        sqlite3_free(message);
        return false;
    }
    return true;
}

AutoReplyClaim AutoReplyLedger::Claim(const std::string& form, std::string_view address,
                                      int64_t nowMs, int64_t intervalMs, std::string* reason) {
    const std::string key = AutoReplyAddressKey(address);
    if (key.empty()) {
        *reason = "no digest of the address";
        return AutoReplyClaim::Failed;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // IMMEDIATE: the write lock from the start, so that another process's
    // claim waits for this one rather than reading the same absence.
    if (!Exec("BEGIN IMMEDIATE", reason)) {
        return AutoReplyClaim::Failed;
    }
    bool granted = false;
    bool ok = false;
    {
        Statement pruneForm(m_db, "DELETE FROM auto_reply WHERE form = ? AND sent <= ?");
        pruneForm.Bind(1, form);
        pruneForm.Bind(2, nowMs - intervalMs);
        Statement pruneAll(m_db, "DELETE FROM auto_reply WHERE sent <= ?");
        pruneAll.Bind(1, nowMs - kMaxAutoReplyKeptMs);
        // A row left is within the interval, or from a clock since set back:
        // either way the address had its reply.
        Statement insert(m_db,
                         "INSERT INTO auto_reply (form, address, sent) VALUES (?, ?, ?) "
                         "ON CONFLICT DO NOTHING");
        insert.Bind(1, form);
        insert.Bind(2, key);
        insert.Bind(3, nowMs);
        ok = pruneForm.Done() && pruneAll.Done() && insert.Done();
        granted = ok && sqlite3_changes(m_db) == 1;
    }
    if (!ok) {
        *reason = DbError(m_db);
        std::string ignored;
        Exec("ROLLBACK", &ignored);
        return AutoReplyClaim::Failed;
    }
    if (!Exec("COMMIT", reason)) {
        std::string ignored;
        Exec("ROLLBACK", &ignored);
        return AutoReplyClaim::Failed;
    }
    return granted ? AutoReplyClaim::Granted : AutoReplyClaim::Suppressed;
}

bool AutoReplyLedger::Release(const std::string& form, std::string_view address,
                              int64_t claimedMs) {
    const std::string key = AutoReplyAddressKey(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement remove(m_db, "DELETE FROM auto_reply WHERE form = ? AND address = ? AND sent = ?");
    remove.Bind(1, form);
    remove.Bind(2, key);
    remove.Bind(3, claimedMs);
    return remove.Done();
}

int64_t AutoReplyLedger::Rows() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement count(m_db, "SELECT count(*) FROM auto_reply");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(count.get(), 0);
}

}  // namespace larkpost
