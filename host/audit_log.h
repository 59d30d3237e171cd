// The audit log: one line per Send, on stderr or in a file of its own, with
// the time, the client address, the outcome and page, the recipient count,
// the mail server, the SMTP exchange's duration and, when the Send named one,
// the operator's form ("form=NAME" at the end). Never a mail address,
// the subject or the body. Write from any thread: one write per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/send_record.h"

namespace larkpost {

// "delivered", "refused", "failed" or "error".
const char* SendOutcomeName(DWORD outcome);

// Formats the record into `out` (a line ended by "\n"); returns its length.
// The client, the server and the form are shown as the access log shows its fields
// (unprintable bytes as \xNN, cut at 256 bytes).
size_t FormatAuditLine(const SendRecord& record, int64_t unix_time_us, char* out, size_t capacity);

class AuditLog {
  public:
    AuditLog() = default;  // to stderr
    ~AuditLog();
    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // Appends to the file at `path` from now on, creating it (mode 0640)
    // when it does not exist. False with `error` set when it can't be opened.
    bool OpenFile(const std::string& path, std::string* error);
    // Writes nothing from now on (--quiet with no file).
    void Silence();

    // Formats the record with the current time and writes its line.
    void Write(const SendRecord& record);

  private:
    int m_fd = 2;  // stderr
    bool m_owned = false;
};

}  // namespace larkpost
