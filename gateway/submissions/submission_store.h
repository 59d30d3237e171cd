// SubmissionStore: the submissions an operator's forms keep, in tables of
// their own in the spool's database file, through a connection of their own
// (WAL as the spool set it, synchronous FULL, the spool's busy timeout). A
// row a submission with its fields in order and its files' names, types and
// sizes (their bytes only when the form keeps attachments); each row has the
// time it expires, and the delivery side deletes expired rows. Any thread;
// one mutex guards the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/spool/spool_database.h"

namespace larkpost {

// What became of the submission: mailed (delivered or committed to the
// spool), or kept flagged and never mailed: refused by its bot check, or a
// bot that filled the honeypot.
enum class SubmissionFlag { Mailed, Refused, Honeypot };

// "mailed", "refused", "honeypot".
const char* SubmissionFlagName(SubmissionFlag flag);

struct StoredField {
    std::string name;
    std::string value;  // the visitor's bytes, exact
};

struct StoredFile {
    std::string name;         // the safe file name
    std::string contentType;  // as the part named it ("" for none)
    uint64_t bytes = 0;
    bool kept = false;    // its bytes stored (keep-attachments)
    std::string content;  // when kept and asked for
};

struct StoredSubmission {
    std::string id;  // "sub_..." as the submission was given
    std::string form;
    int64_t timeMs = 0;      // ms since the epoch
    int64_t expiresMs = 0;   // deleted once the clock passes it
    bool hasClient = false;  // false: keep-client-address = no
    std::string client;
    std::string botCheck;  // "none", "passed", "failed", ...
    SubmissionFlag flag = SubmissionFlag::Mailed;
    std::vector<StoredField> fields;  // in the order shown
    std::vector<StoredFile> files;
};

// Which rows List returns: of one form ("" any) from a time on (ms, 0 any),
// oldest first, with their fields and files; the kept files' bytes only
// when asked.
struct SubmissionQuery {
    std::string form;
    int64_t sinceMs = 0;
    bool withContent = false;
};

class SubmissionStore {
  public:
    ~SubmissionStore();
    SubmissionStore(const SubmissionStore&) = delete;
    SubmissionStore& operator=(const SubmissionStore&) = delete;

    // Opens the database file at `path` (the spool's; created when missing)
    // and makes the tables when they are not there. Null with *reason when
    // the file can't be opened or the tables can't be made.
    static std::unique_ptr<SubmissionStore> Open(const std::string& path, std::string* reason);

    const std::string& Path() const { return m_path; }

    // Stores `submission` with its fields and files in one transaction
    // (the files' content only of those marked kept). False with *reason:
    // the id is stored already, or the database's error.
    bool Insert(const StoredSubmission& submission, std::string* reason);
    // The same rows written on `db`, a connection to the same file inside a
    // transaction its owner holds (the spool's, so that the submission
    // commits with its mail). False with the database's reason.
    static bool InsertRows(SpoolDatabase& db, const StoredSubmission& submission,
                           std::string* reason);

    // The rows `query` asks for. False with *reason when the database fails.
    bool List(const SubmissionQuery& query, std::vector<StoredSubmission>* out,
              std::string* reason);
    // The same rows handed to `each` one at a time, in that order, none kept
    // here (an export of many rows holds one at once). `each` runs with the
    // store's mutex held and must not call the store.
    bool ForEach(const SubmissionQuery& query, const std::function<void(StoredSubmission&)>& each,
                 std::string* reason);
    // One row whole, the kept files' bytes too; false when there is none
    // (*reason empty) or the database fails (*reason set).
    bool Get(const std::string& id, StoredSubmission* out, std::string* reason);

    // Deletes one row (false when there is none, or the database fails:
    // *reason set then), the rows stored before `ms`, or the rows whose
    // time expired at `nowMs`. The last two return how many went, or -1
    // with *reason.
    bool Delete(const std::string& id, std::string* reason);
    int64_t DeleteBefore(int64_t ms, std::string* reason);
    int64_t DeleteExpired(int64_t nowMs, std::string* reason);

    // The rows stored, or -1 when the database fails.
    int64_t Count();

  private:
    SubmissionStore() = default;
    bool ReadChildren(StoredSubmission* row, bool withContent, std::string* reason);

    std::string m_path;
    std::mutex m_mutex;
    SpoolDatabase m_db;  // guarded by m_mutex
};

}  // namespace larkpost
