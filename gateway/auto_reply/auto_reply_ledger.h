// AutoReplyLedger: the last auto-reply sent for each (form, address), kept in
// a table of its own in the spool's database file through a connection of
// its own, so that "one per address per interval" holds across restarts and
// reloads, and across two processes sharing the file. An address is kept as
// the SHA-256 of its normal form (AutoReplyAddressKey), never as written.
// Any thread; one mutex guards the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway/spool/spool_database.h"

namespace larkpost {

// Rows older than this go whatever their form (one no longer defined too):
// no interval that may be set is longer.
constexpr int64_t kMaxAutoReplyKeptMs = int64_t{365} * 24 * 3600 * 1000;

// The address as the ledger compares it: ASCII letters folded to lower case
// in the domain and in the local part too (a mailbox is not to be reached
// twice within the interval by writing its name in other letters).
std::string NormalAutoReplyAddress(std::string_view address);
// The SHA-256 of the normal form, as 64 hex digits: the ledger's key.
std::string AutoReplyAddressKey(std::string_view address);

enum class AutoReplyClaim {
    Granted,     // none within the interval: this one is claimed, the caller sends it
    Suppressed,  // one was sent (or claimed) within the interval
    Failed,      // the database refused; nothing claimed
};

class AutoReplyLedger {
  public:
    ~AutoReplyLedger();
    AutoReplyLedger(const AutoReplyLedger&) = delete;
    AutoReplyLedger& operator=(const AutoReplyLedger&) = delete;

    // Opens the database at `path` (the spool's, which has set its
    // write-ahead log) and makes the table when missing. Null with *reason
    // when the file can't be opened or the table made.
    static std::unique_ptr<AutoReplyLedger> Open(const std::string& path, std::string* reason);

    const std::string& Path() const { return m_path; }

    // In one transaction: forgets `form`'s rows older than `intervalMs` (and
    // every form's older than kMaxAutoReplyKeptMs), then claims
    // (`form`, `address`) at `nowMs` unless a row for it remains. Two claims
    // at once, from threads or processes, grant one. Failed with *reason.
    AutoReplyClaim Claim(const std::string& form, std::string_view address, int64_t nowMs,
                         int64_t intervalMs, std::string* reason);

    // Gives back a claim made at `claimedMs` whose mail could not be queued,
    // so that a later submission may have one. False when the database refuses.
    bool Release(const std::string& form, std::string_view address, int64_t claimedMs);

    // The rows kept (for the tests and the operator).
    int64_t Rows();

  private:
    AutoReplyLedger() = default;

    std::string m_path;
    std::mutex m_mutex;
    SpoolDatabase m_db;  // guarded by m_mutex
};

}  // namespace larkpost
