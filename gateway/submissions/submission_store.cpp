// The stored submissions' tables and their reads and deletes.
#include "gateway/submissions/submission_store.h"

#include <sqlite3.h>

#include "gateway/spool/spool_database.h"

namespace larkpost {
namespace {

// The children go with their row (foreign keys are on for this connection).
constexpr const char* kSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS submission ("
    " id TEXT PRIMARY KEY,"
    " form TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " expires INTEGER NOT NULL,"
    " client TEXT,"
    " bot_check TEXT NOT NULL,"
    " flag TEXT NOT NULL CHECK (flag IN ('mailed', 'refused', 'honeypot')));"
    "CREATE INDEX IF NOT EXISTS submission_by_form ON submission (form, created);"
    "CREATE INDEX IF NOT EXISTS submission_by_created ON submission (created);"
    "CREATE INDEX IF NOT EXISTS submission_by_expiry ON submission (expires);"
    "CREATE TABLE IF NOT EXISTS submission_field ("
    " submission TEXT NOT NULL REFERENCES submission (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " value BLOB NOT NULL,"
    " PRIMARY KEY (submission, position)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS submission_file ("
    " submission TEXT NOT NULL REFERENCES submission (id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " content_type BLOB NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " content BLOB,"
    " PRIMARY KEY (submission, position)) WITHOUT ROWID;";

// The reverse of SubmissionFlagName. Text that is neither of the two names reads as Mailed; the
// table's CHECK admits only the three names, so a new flag has to be added here, there and in
// SubmissionFlagName.
SubmissionFlag FlagOf(const std::string& text) {
    return text == "refused"    ? SubmissionFlag::Refused
           : text == "honeypot" ? SubmissionFlag::Honeypot
                                : SubmissionFlag::Mailed;
}

// ReadRow reads these by position, so the two must change together.
constexpr const char* kRowColumns = "id, form, created, expires, client, bot_check, flag";

void ReadRow(const SpoolStatement& row, StoredSubmission* out) {
    out->id = row.Text(0);
    out->form = row.Text(1);
    out->timeMs = row.Int(2);
    out->expiresMs = row.Int(3);
    // NULL in the client column means the address was not kept, which differs from one kept as
    // empty text.
    out->hasClient = !row.IsNull(4);
    out->client = row.Text(4);
    out->botCheck = row.Text(5);
    out->flag = FlagOf(row.Text(6));
}

}  // namespace

// These names are stored in the flag column and written to exports; one that the CHECK does not
// list would make the insert fail.
const char* SubmissionFlagName(SubmissionFlag flag) {
    switch (flag) {
        case SubmissionFlag::Refused:
            return "refused";
        case SubmissionFlag::Honeypot:
            return "honeypot";
        case SubmissionFlag::Mailed:
            break;
    }
    return "mailed";
}

// Hands out a store only once its tables exist; on a failure the half-opened one is destroyed on
// return and reason says why.
std::unique_ptr<SubmissionStore> SubmissionStore::Open(const std::string& path,
                                                       std::string* reason) {
    std::unique_ptr<SubmissionStore> store(new SubmissionStore());
    store->m_path = path;
    if (!store->m_db.Open(path, reason)) {
        return nullptr;
    }
    // Declared after store, so on the early return the lock is released before the mutex it holds
    // is destroyed.
    std::lock_guard<std::mutex> lock(store->m_mutex);
    // Run at each open and not just for a new file: the tables and indexes are made only if
    // absent, but SQLite's foreign_keys setting belongs to the connection and would be lost.
    if (!store->m_db.MakeTables(kSchema, reason)) {
        *reason = "cannot make the stored submissions' tables: " + *reason;
        return nullptr;
    }
    return store;
}

SubmissionStore::~SubmissionStore() = default;

// Stores the submission with its fields and files as one transaction, so a failure part way leaves
// none of them behind.
bool SubmissionStore::Insert(const StoredSubmission& submission, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // IMMEDIATE takes SQLite's write lock now, so another writer shows up as a failure here and
    // not after some rows are in.
    if (!m_db.Exec("BEGIN IMMEDIATE", reason)) {
        return false;
    }
    if (!InsertRows(m_db, submission, reason)) {
        // The rollback is given no reason to write to, so the text of the first failure stays.
        m_db.ExecIgnoringFailure("ROLLBACK");
        return false;
    }
    if (!m_db.Exec("COMMIT", reason)) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
        // would then fail.
        m_db.ExecIgnoringFailure("ROLLBACK");
        return false;
    }
    return true;
}

// Takes neither the mutex nor a transaction, so it can join one the caller has open, as
// KeptSubmissionWrite does. On false some rows may already be written, and the caller must roll
// back.
bool SubmissionStore::InsertRows(SpoolDatabase& db, const StoredSubmission& submission,
                                 std::string* reason) {
    // The error is read before the return destroys the statements, while it still belongs to the
    // step that failed.
    const auto fail = [&db, reason] {
        *reason = db.Error();
        return false;
    };
    {
        SpoolStatement row(db,
                           "INSERT INTO submission (id, form, created, expires, client, bot_check, "
                           "flag) VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!row) {
            return fail();
        }
        row.Bind(1, submission.id);
        row.Bind(2, submission.form);
        row.Bind(3, submission.timeMs);
        row.Bind(4, submission.expiresMs);
        // A parameter left unbound is NULL in SQLite, which ReadRow turns back into hasClient
        // false.
        if (submission.hasClient) {
            row.Bind(5, submission.client);
        }
        row.Bind(6, submission.botCheck);
        // SQLITE_STATIC makes SQLite keep the pointer without copying; that holds because
        // SubmissionFlagName returns string literals.
        sqlite3_bind_text(row.get(), 7, SubmissionFlagName(submission.flag), -1, SQLITE_STATIC);
        if (sqlite3_step(row.get()) != SQLITE_DONE) {
            return fail();
        }
    }
    // The fields and files come after the submission's own row, which their foreign keys refer to.
    SpoolStatement field(db,
                         "INSERT INTO submission_field (submission, position, name, value) "
                         "VALUES (?, ?, ?, ?)");
    if (!field) {
        return fail();
    }
    for (size_t i = 0; i < submission.fields.size(); ++i) {
        // A statement that has run must be reset before it is bound again. All four parameters are
        // set on each turn, so no old value can remain.
        sqlite3_reset(field.get());
        field.Bind(1, submission.id);
        // The index is stored as the position, which ReadChildren sorts by to give the fields back
        // in their order.
        field.Bind(2, static_cast<int64_t>(i));
        field.BindBlob(3, submission.fields[i].name);
        field.BindBlob(4, submission.fields[i].value);
        if (sqlite3_step(field.get()) != SQLITE_DONE) {
            return fail();
        }
    }
    SpoolStatement file(db,
                        "INSERT INTO submission_file (submission, position, name, content_type, "
                        "bytes, content) VALUES (?, ?, ?, ?, ?, ?)");
    if (!file) {
        return fail();
    }
    for (size_t i = 0; i < submission.files.size(); ++i) {
        const StoredFile& stored = submission.files[i];
        sqlite3_reset(file.get());
        // A reset keeps the bindings, and the content is bound only for a kept file; without this,
        // a file not kept would be stored with the content of the one before it.
        sqlite3_clear_bindings(file.get());
        file.Bind(1, submission.id);
        file.Bind(2, static_cast<int64_t>(i));
        file.BindBlob(3, stored.name);
        file.BindBlob(4, stored.contentType);
        file.Bind(5, static_cast<int64_t>(stored.bytes));
        if (stored.kept) {
            file.BindBlob(6, stored.content);
        }
        if (sqlite3_step(file.get()) != SQLITE_DONE) {
            return fail();
        }
    }
    return true;
}

// Adds the fields and files to row, which must come with both lists empty. It takes no lock:
// ForEach and Get call it with m_mutex held.
bool SubmissionStore::ReadChildren(StoredSubmission* row, bool withContent, std::string* reason) {
    SpoolStatement fields(m_db,
                          "SELECT name, value FROM submission_field WHERE submission = ? "
                          "ORDER BY position");
    // Both forms tell whether content is stored, but only the first selects the content itself, as
    // column 4, so a listing need not load the files' bytes.
    SpoolStatement files(
        m_db, withContent ? "SELECT name, content_type, bytes, content IS NOT NULL, content "
                            "FROM submission_file WHERE submission = ? ORDER BY position"
                          : "SELECT name, content_type, bytes, content IS NOT NULL "
                            "FROM submission_file WHERE submission = ? ORDER BY position");
    if (!fields || !files) {
        *reason = m_db.Error();
        return false;
    }
    fields.Bind(1, row->id);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(fields.get())) == SQLITE_ROW) {
        row->fields.push_back({fields.Text(0), fields.Text(1)});
    }
    // The loop ends on any result but a row, and only SQLITE_DONE means that all were read.
    if (step != SQLITE_DONE) {
        *reason = m_db.Error();
        return false;
    }
    files.Bind(1, row->id);
    while ((step = sqlite3_step(files.get())) == SQLITE_ROW) {
        StoredFile file;
        file.name = files.Text(0);
        file.contentType = files.Text(1);
        file.bytes = static_cast<uint64_t>(files.Int(2));
        file.kept = files.Int(3) != 0;
        if (withContent) {
            file.content = files.Text(4);
        }
        row->files.push_back(std::move(file));
    }
    if (step != SQLITE_DONE) {
        *reason = m_db.Error();
        return false;
    }
    return true;
}

// Collects into a local list, so on failure out keeps what it had and no partial list is seen.
// Moving from the row is fine, as ForEach does not use it after the callback.
bool SubmissionStore::List(const SubmissionQuery& query, std::vector<StoredSubmission>* out,
                           std::string* reason) {
    std::vector<StoredSubmission> found;
    if (!ForEach(
            query, [&found](StoredSubmission& row) { found.push_back(std::move(row)); }, reason)) {
        return false;
    }
    *out = std::move(found);
    return true;
}

// Reads one submission at a time and hands it to the callback with m_mutex held, so the callback
// must not call this store: the mutex is not recursive and the thread would block on itself. Rows
// handed over before a failure are not taken back.
bool SubmissionStore::ForEach(const SubmissionQuery& query,
                              const std::function<void(StoredSubmission&)>& each,
                              std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The numbered ?1 stands in two places but is bound once. The time bound is inclusive, and
    // rowid settles the order of submissions created in the same millisecond.
    const std::string sql = std::string("SELECT ") + kRowColumns +
                            " FROM submission WHERE (?1 = '' OR form = ?1) AND created >= ?2"
                            " ORDER BY created, rowid";
    SpoolStatement rows(m_db, sql.c_str());
    if (!rows) {
        *reason = m_db.Error();
        return false;
    }
    rows.Bind(1, query.form);
    rows.Bind(2, query.sinceMs);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
        // A new row for each turn, because ReadChildren appends and the callback may have moved
        // the last one away.
        StoredSubmission row;
        ReadRow(rows, &row);
        if (!ReadChildren(&row, query.withContent, reason)) {
            return false;
        }
        each(row);
    }
    if (step != SQLITE_DONE) {
        *reason = m_db.Error();
        return false;
    }
    return true;
}

// False has two meanings that reason tells apart: cleared at the start, it stays empty when there
// is no such id and holds the error otherwise. Files come with their content.
bool SubmissionStore::Get(const std::string& id, StoredSubmission* out, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reason->clear();
    const std::string sql = std::string("SELECT ") + kRowColumns + " FROM submission WHERE id = ?";
    SpoolStatement row(m_db, sql.c_str());
    if (!row) {
        *reason = m_db.Error();
        return false;
    }
    row.Bind(1, id);
    // One step is enough, since id is the primary key.
    const int step = sqlite3_step(row.get());
    if (step != SQLITE_ROW) {
        if (step != SQLITE_DONE) {
            *reason = m_db.Error();
        }
        return false;
    }
    // Filled apart from out, so a failure while reading the fields or files leaves the caller's
    // object unchanged.
    StoredSubmission found;
    ReadRow(row, &found);
    if (!ReadChildren(&found, true, reason)) {
        return false;
    }
    *out = std::move(found);
    return true;
}

// As in Get, false with an empty reason means there was no such id. Only the submission's row is
// named; its fields and files go by the cascade.
bool SubmissionStore::Delete(const std::string& id, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    reason->clear();
    SpoolStatement remove(m_db, "DELETE FROM submission WHERE id = ?");
    if (!remove) {
        *reason = m_db.Error();
        return false;
    }
    remove.Bind(1, id);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        *reason = m_db.Error();
        return false;
    }
    return m_db.Changes() > 0;
}

// Deletes by creation time, whatever the expiry. The bound is exclusive: with ms 1000 a row
// created at 999 goes and one created at 1000 stays. Returns -1 on failure, so 0 means that
// nothing was old enough.
int64_t SubmissionStore::DeleteBefore(int64_t ms, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement remove(m_db, "DELETE FROM submission WHERE created < ?");
    if (!remove) {
        *reason = m_db.Error();
        return -1;
    }
    remove.Bind(1, ms);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        *reason = m_db.Error();
        return -1;
    }
    return m_db.Changes();
}

// The bound is inclusive: a submission from 1000 kept for 500 expires at 1500, stays at nowMs 1499
// and goes at 1500. Returns -1 on failure.
int64_t SubmissionStore::DeleteExpired(int64_t nowMs, std::string* reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A look first, so that an idle sweep takes no write lock on the file.
    {
        // One match is enough to know, and the index on expires serves the search. The block ends
        // this statement before the delete is prepared.
        SpoolStatement any(m_db, "SELECT 1 FROM submission WHERE expires <= ? LIMIT 1");
        if (!any) {
            *reason = m_db.Error();
            return -1;
        }
        any.Bind(1, nowMs);
        const int step = sqlite3_step(any.get());
        // No row at all means nothing has expired, which is a success with nothing deleted.
        if (step == SQLITE_DONE) {
            return 0;
        }
        if (step != SQLITE_ROW) {
            *reason = m_db.Error();
            return -1;
        }
    }
    SpoolStatement remove(m_db, "DELETE FROM submission WHERE expires <= ?");
    if (!remove) {
        *reason = m_db.Error();
        return -1;
    }
    remove.Bind(1, nowMs);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) {
        *reason = m_db.Error();
        return -1;
    }
    return m_db.Changes();
}

// Has no reason to fill, so -1 is the only sign of a failure, while an empty store gives 0.
int64_t SubmissionStore::Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    SpoolStatement count(m_db, "SELECT count(*) FROM submission");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW) {
        return -1;
    }
    return count.Int(0);
}

}  // namespace larkpost
