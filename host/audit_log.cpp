/*
 * Turns the record of one Send into a line of text and puts it on the log's current descriptor.
 * Write takes the wall clock time, has FormatAuditLine build the line in a stack buffer and passes
 * it to WriteLogLine in one piece. The descriptor starts as stderr; OpenFile and Silence change
 * it, and m_owned says whether it is ours to close. No lock guards these two fields, so neither
 * call may overlap a Write.
 */
#include "host/audit_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/access_log.h"

namespace larkpost {

namespace {

// An escaped byte takes four characters (\xNN), so a field cut at 256 bytes can grow to 1024 and
// the three to 3072; 256 more are left for the time, the labels and the numbers.
constexpr size_t kAuditLineCapacity = 3 * 256 * 4 + 256;  // three escaped fields and the rest
constexpr mode_t kAuditFileMode = 0640;                   // the operator's, not the world's

}  // namespace

const char* SendOutcomeName(DWORD outcome) {
    switch (outcome) {
        case HSE_LARKPOST_SEND_DELIVERED:
            return "delivered";
        case HSE_LARKPOST_SEND_REFUSED:
            return "refused";
        case HSE_LARKPOST_SEND_FAILED:
            return "failed";
        case HSE_LARKPOST_SEND_HONEYPOT:
            return "honeypot";
        case HSE_LARKPOST_SEND_BOT_CHECK_FAILED:
            return "bot_check_failed";
        case HSE_LARKPOST_SEND_VERIFIER_ERROR:
            return "verifier_error";
        case HSE_LARKPOST_SEND_SPOOLED:
            return "spooled";
        default:
            return "error";
    }
}

// The parts are appended in turn, with `used` as the running length. `capacity` must be at least
// 1, since one byte is set aside before anything is written.
size_t FormatAuditLine(const SendRecord& record, int64_t unix_time_us, char* out, size_t capacity) {
    size_t used = 0;
    capacity -= 1;  // the newline always fits
    AppendLogTime(unix_time_us, out, capacity, &used);
    AppendLogText("send client=", out, capacity, &used);
    AppendLogField(record.client, out, capacity, &used);
    // Each snprintf result below serves directly as the piece's length, so a piece must stay under
    // 96 characters; the longest outcome with a ten-digit page takes 41.
    char middle[96];
    int n = record.page == 0 ? std::snprintf(middle, sizeof middle, " outcome=%s page=-",
                                             SendOutcomeName(record.outcome))
                             : std::snprintf(middle, sizeof middle, " outcome=%s page=%u",
                                             SendOutcomeName(record.outcome), record.page);
    AppendLogText(std::string_view(middle, static_cast<size_t>(n)), out, capacity, &used);
    if (record.outcome == HSE_LARKPOST_SEND_FAILED) {
        n = std::snprintf(middle, sizeof middle, " error=%u", record.error);
        AppendLogText(std::string_view(middle, static_cast<size_t>(n)), out, capacity, &used);
    }
    if (record.outcome == HSE_LARKPOST_SEND_SPOOLED) {
        n = std::snprintf(middle, sizeof middle, " id=%llu", record.spoolId);
        AppendLogText(std::string_view(middle, static_cast<size_t>(n)), out, capacity, &used);
    }
    n = std::snprintf(middle, sizeof middle, " recipients=%u server=", record.recipients);
    AppendLogText(std::string_view(middle, static_cast<size_t>(n)), out, capacity, &used);
    AppendLogField(record.server, out, capacity, &used);
    // Microseconds are shown as milliseconds with three decimals: 1234567 gives 1234.567ms, and 5
    // gives 0.005ms.
    n = std::snprintf(middle, sizeof middle, " smtp=%" PRId64 ".%03dms", record.smtp_us / 1000,
                      static_cast<int>(record.smtp_us % 1000));
    AppendLogText(std::string_view(middle, static_cast<size_t>(n)), out, capacity, &used);
    if (!record.form.empty()) {
        AppendLogText(" form=", out, capacity, &used);
        AppendLogField(record.form, out, capacity, &used);
    }
    out[used++] = '\n';
    return used;
}

AuditLog::~AuditLog() {
    if (m_owned) {
        close(m_fd);
    }
}

bool AuditLog::OpenFile(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kAuditFileMode);
    if (fd < 0) {
        *error = "--audit-log " + path + ": " + std::strerror(errno);
        return false;
    }
    // The old file is closed only once the new one is open, so a failed open leaves the log
    // writing where it did.
    if (m_owned) {
        close(m_fd);
    }
    m_fd = fd;
    m_owned = true;
    return true;
}

void AuditLog::Silence() {
    if (m_owned) {
        close(m_fd);
        m_owned = false;
    }
    // Stderr is not closed, only left unused; -1 makes Write return at once until OpenFile sets a
    // descriptor again.
    m_fd = -1;
}

void AuditLog::Write(const SendRecord& record) {
    if (m_fd < 0) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[kAuditLineCapacity];
    const size_t size = FormatAuditLine(
        record, static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, line, sizeof line);
    WriteLogLine(m_fd, line, size);
}

}  // namespace larkpost
