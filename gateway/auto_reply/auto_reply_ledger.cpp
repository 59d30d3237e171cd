// The auto-reply ledger's table, its claims and their pruning.
#include "gateway/auto_reply/auto_reply_ledger.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include "gateway/spool/spool_database.h"

namespace larkpost {

namespace {

// Decides through SQLite whether an address may have another reply: a row for a form and hashed
// address stands for a reply sent or claimed, and the primary key turns a second insert into a
// no-op. Claim prunes old rows and inserts the new one in one transaction. Release deletes that
// row again, and finds it only by the same time the claim was made with.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS auto_reply ("
    " form TEXT NOT NULL,"
    " address TEXT NOT NULL,"  // AutoReplyAddressKey
    " sent INTEGER NOT NULL,"  // ms since the epoch
    " PRIMARY KEY (form, address)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS auto_reply_sent ON auto_reply (form, sent);"
    "CREATE INDEX IF NOT EXISTS auto_reply_age ON auto_reply (sent);";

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
        // High half of the byte first, so 0xA7 becomes "a7" and 32 bytes become 64 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::unique_ptr<AutoReplyLedger> AutoReplyLedger::Open(const std::string& path,
                                                       std::string* reason) {
    std::unique_ptr<AutoReplyLedger> ledger(new AutoReplyLedger());
    ledger->m_path = path;
    if (!ledger->m_db.Open(path, reason)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(ledger->m_mutex);
    if (!ledger->m_db.MakeTables(kSchema, reason)) {
        *reason = "cannot make the auto-replies' table: " + *reason;
        return nullptr;
    }
    return ledger;
}

AutoReplyLedger::~AutoReplyLedger() = default;

AutoReplyClaim AutoReplyLedger::Claim(const std::string& form, std::string_view address,
                                      int64_t nowMs, int64_t intervalMs, std::string* reason) {
    // Hashed before the mutex is taken, so that other threads don't wait for it.
    const std::string key = AutoReplyAddressKey(address);
    if (key.empty()) {
        *reason = "no digest of the address";
        return AutoReplyClaim::Failed;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // IMMEDIATE: the write lock from the start, so that another process's
    // claim waits for this one rather than reading the same absence.
    if (!m_db.Exec("BEGIN IMMEDIATE", reason)) {
        return AutoReplyClaim::Failed;
    }
    bool granted = false;
    bool ok = false;
    {
        SpoolStatement pruneForm(m_db, "DELETE FROM auto_reply WHERE form = ? AND sent <= ?");
        pruneForm.Bind(1, form);
        // With an interval of 1000 ms and nowMs 5000, rows sent at 4000 or earlier go: a reply
        // exactly one interval old no longer blocks the next.
        pruneForm.Bind(2, nowMs - intervalMs);
        SpoolStatement pruneAll(m_db, "DELETE FROM auto_reply WHERE sent <= ?");
        pruneAll.Bind(1, nowMs - kMaxAutoReplyKeptMs);
        // A row left is within the interval, or from a clock since set back:
        // either way the address had its reply.
        SpoolStatement insert(m_db,
                              "INSERT INTO auto_reply (form, address, sent) VALUES (?, ?, ?) "
                              "ON CONFLICT DO NOTHING");
        insert.Bind(1, form);
        insert.Bind(2, key);
        insert.Bind(3, nowMs);
        // The insert must run last, because Changes() is read for it: 1 when the row is new, 0
        // when one was already there. A failed prune stops the chain before anything is claimed.
        ok = pruneForm.Done() && pruneAll.Done() && insert.Done();
        granted = ok && m_db.Changes() == 1;
    }
    if (!ok) {
        *reason = m_db.Error();
        // The error text is read before this, since the ROLLBACK may replace it.
        m_db.ExecIgnoringFailure("ROLLBACK");
        return AutoReplyClaim::Failed;
    }
    if (!m_db.Exec("COMMIT", reason)) {
        // A COMMIT refused as busy leaves the transaction open, and the next BEGIN on this
        // connection would then fail.
        m_db.ExecIgnoringFailure("ROLLBACK");
        return AutoReplyClaim::Failed;
    }
    return granted ? AutoReplyClaim::Granted : AutoReplyClaim::Suppressed;
}

bool AutoReplyLedger::Release(const std::string& form, std::string_view address,
                              int64_t claimedMs) {
    const std::string key = AutoReplyAddressKey(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement remove(m_db,
                          "DELETE FROM auto_reply WHERE form = ? AND address = ? AND sent = ?");
    remove.Bind(1, form);
    remove.Bind(2, key);
    // Matching the claim's time spares a row that a later claim has made for the same address. An
    // empty key matches nothing, as Claim stores none.
    remove.Bind(3, claimedMs);
    return remove.Done();
}

int64_t AutoReplyLedger::Rows() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement count(m_db, "SELECT count(*) FROM auto_reply");
    // A count is never negative, so -1 tells a failed query from an empty table.
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return -1;
    }
    return count.Int(0);
}

}  // namespace larkpost
