// SpoolDatabase: one connection to the spool's SQLite file as every user of
// the file opens it (read-write, created when missing, the busy timeout one
// file's lock calls for, synchronous FULL once its tables are made), the
// statements run on it, and SpoolStatement, a prepared statement finalized
// at its scope's end. Not locked: each owner guards its connection with a
// mutex of its own.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace larkpost {

// Another connection's lock on the file (the spool's writer, another
// process's), waited for this long at most.
constexpr int kSpoolBusyTimeoutMs = 5000;

class SpoolDatabase {
  public:
    SpoolDatabase() = default;
    ~SpoolDatabase();  // closes the connection
    SpoolDatabase(const SpoolDatabase&) = delete;
    SpoolDatabase& operator=(const SpoolDatabase&) = delete;

    // Opens the file at `path` (created when missing) read-write with the
    // busy timeout. False with *reason ("cannot open it: ..."); the
    // connection is closed with the object either way.
    bool Open(const std::string& path, std::string* reason);

    // Sets synchronous FULL (a commit is on the disk when it returns), then
    // runs `schema` (its CREATE ... IF NOT EXISTS and its own pragmas).
    // False with *reason, the database's message.
    bool MakeTables(const char* schema, std::string* reason);

    // Runs `sql`, one statement or more, wanting no rows. False with
    // *reason, the database's message.
    bool Exec(const char* sql, std::string* reason);
    // The same where a failure changes nothing the caller does (the
    // ROLLBACK after a failure, a checkpoint tried).
    void ExecIgnoringFailure(const char* sql);

    // The last failure's message ("out of memory" when the connection
    // could not even be made).
    std::string Error() const;
    // Rows the last INSERT, UPDATE or DELETE changed.
    int64_t Changes() const;
    sqlite3* get() const { return m_db; }

  private:
    sqlite3* m_db = nullptr;
};

// A statement, finalized when it goes out of scope. False when it did not
// prepare (the database's message in SpoolDatabase::Error). Texts and blobs
// are bound without a copy: they must outlive the steps.
class SpoolStatement {
  public:
    SpoolStatement(const SpoolDatabase& db, const char* sql);
    ~SpoolStatement();
    SpoolStatement(const SpoolStatement&) = delete;
    SpoolStatement& operator=(const SpoolStatement&) = delete;
    sqlite3_stmt* get() const { return m_stmt; }
    explicit operator bool() const { return m_stmt != nullptr; }

    void Bind(int index, int64_t value);
    void Bind(int index, const std::string& text);
    // A zero-length blob, not NULL, for an empty text.
    void BindBlob(int index, const std::string& bytes);
    // One step of a statement that returns no row; false when it did not
    // prepare or the step failed.
    bool Done();

    // The column's bytes, text or blob ("" for NULL).
    std::string Text(int column) const;
    bool IsNull(int column) const;
    int64_t Int(int column) const;

  private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace larkpost
