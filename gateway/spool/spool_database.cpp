// Opening a connection to the spool's file and running statements on it.
#include "gateway/spool/spool_database.h"

#include <sqlite3.h>

namespace larkpost {

SpoolDatabase::~SpoolDatabase() {
    // Accepts a null handle, so an object that was not opened, or whose open failed, needs no case
    // of its own.
    sqlite3_close_v2(m_db);
}

bool SpoolDatabase::Open(const std::string& path, std::string* reason) {
    // NOMUTEX turns off SQLite's own lock on the connection, so calls from several threads rely on
    // the owner's mutex. A failed open usually still leaves a handle, from which Error takes the
    // message and which the destructor closes.
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        *reason = "cannot open it: " + Error();
        return false;
    }
    sqlite3_busy_timeout(m_db, kSpoolBusyTimeoutMs);
    return true;
}

bool SpoolDatabase::MakeTables(const char* schema, std::string* reason) {
    // The synchronous setting belongs to the connection and not to the file, so it is set on each
    // opening, before the schema is written.
    return Exec("PRAGMA synchronous = FULL", reason) && Exec(schema, reason);
}

bool SpoolDatabase::Exec(const char* sql, std::string* reason) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        *reason = message != nullptr ? message : Error();
        // The message is SQLite's allocation and is freed once copied; freeing null does nothing.
        sqlite3_free(message);
        return false;
    }
    return true;
}

void SpoolDatabase::ExecIgnoringFailure(const char* sql) {
    std::string ignored;
    Exec(sql, &ignored);
}

std::string SpoolDatabase::Error() const {
    return m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
}

int64_t SpoolDatabase::Changes() const {
    return sqlite3_changes(m_db);
}

SpoolStatement::SpoolStatement(const SpoolDatabase& db, const char* sql) {
    // A failed prepare leaves null, on which SQLite's bind and step calls return a misuse error
    // and finalize does nothing. Callers can therefore bind first and test the statement
    // afterwards.
    if (sqlite3_prepare_v2(db.get(), sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
        m_stmt = nullptr;
    }
}

SpoolStatement::~SpoolStatement() {
    sqlite3_finalize(m_stmt);
}

void SpoolStatement::Bind(int index, int64_t value) {
    sqlite3_bind_int64(m_stmt, index, value);
}

void SpoolStatement::Bind(int index, const std::string& text) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void SpoolStatement::BindBlob(int index, const std::string& bytes) {
    // A null pointer would bind NULL, which a NOT NULL column refuses, so an empty text gets a
    // pointer that is not null and length 0.
    sqlite3_bind_blob(m_stmt, index, bytes.empty() ? "" : bytes.data(),
                      static_cast<int>(bytes.size()), SQLITE_STATIC);
}

bool SpoolStatement::Done() {
    return m_stmt != nullptr && sqlite3_step(m_stmt) == SQLITE_DONE;
}

bool SpoolStatement::IsNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

int64_t SpoolStatement::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

std::string SpoolStatement::Text(int column) const {
    // The pointer is fetched before the size, the order SQLite asks for. Reading as a blob with a
    // length keeps zero bytes inside the data; a zero-length blob comes back as null and gives an
    // empty string.
    const void* data = sqlite3_column_blob(m_stmt, column);
    const int size = sqlite3_column_bytes(m_stmt, column);
    return data != nullptr ? std::string(static_cast<const char*>(data), size) : std::string();
}

}  // namespace larkpost
