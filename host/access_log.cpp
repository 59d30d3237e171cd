/*
 * Builds log lines in fixed buffers and writes them to a descriptor. The append functions share
 * one cursor, used, and stop when the buffer is full, so a long line loses its end instead of
 * overflowing. FormatAccessLine chains them into a line, WriteAccessLine adds the clock and the
 * stack buffer, and the audit log builds its lines from the same pieces.
 */
#include "host/access_log.h"

#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace larkpost {

namespace {

constexpr size_t kMaxLoggedField = 256;  // a huge path is cut, so a line stays one write
// An escaped byte takes 4 characters, so three full fields need 3 * 256 * 4 = 3072; 256 more for
// the time, numbers and fault make 3328.
constexpr size_t kLineCapacity = 3 * kMaxLoggedField * 4 + 256;

}  // namespace

void AppendLogField(std::string_view text, char* out, size_t capacity, size_t* used) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (text.empty()) {
        text = "-";
    }
    bool cut = text.size() > kMaxLoggedField;
    if (cut) {
        text = text.substr(0, kMaxLoggedField);
    }
    for (char ch : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and index kHex out of range.
        unsigned char byte = static_cast<unsigned char>(ch);
        // Asks for room for a whole escape even when one character follows, so an escape is not
        // cut in half.
        if (*used + 4 >= capacity) {
            return;
        }
        // Blanks separate the fields and a newline ends the line, so neither may come through from
        // outside: a b becomes a\x20b. The backslash is escaped too, so a literal \x20 in a path
        // can't pass for an escape.
        if (byte <= 0x20 || byte >= 0x7F || byte == '\\' || byte == '"') {
            out[(*used)++] = '\\';
            out[(*used)++] = 'x';
            out[(*used)++] = kHex[byte >> 4];
            out[(*used)++] = kHex[byte & 0xF];
        } else {
            out[(*used)++] = ch;
        }
    }
    if (cut && *used + 3 < capacity) {
        out[(*used)++] = '.';
        out[(*used)++] = '.';
        out[(*used)++] = '.';
    }
}

void AppendLogText(std::string_view text, char* out, size_t capacity, size_t* used) {
    for (char ch : text) {
        if (*used + 1 >= capacity) {
            return;
        }
        out[(*used)++] = ch;
    }
}

void WriteLogLine(int fd, const char* data, size_t size) {
    while (size > 0) {
        // A partial write goes on from the first unwritten byte; lines of other threads may then
        // land in between.
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            return;  // nowhere left to report it
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void AppendLogTime(int64_t unix_time_us, char* out, size_t capacity, size_t* used) {
    time_t seconds = static_cast<time_t>(unix_time_us / 1000000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char head[64];
    // 1500000 microseconds give second 1 and 1500 % 1000 = 500, shown as 1970-01-01T00:00:01.500Z.
    int n = std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                          utc.tm_sec, static_cast<int>(unix_time_us / 1000 % 1000));
    AppendLogText(std::string_view(head, static_cast<size_t>(n)), out, capacity, used);
}

size_t FormatAccessLine(const AccessRecord& record, int64_t unix_time_us, char* out,
                        size_t capacity) {
    size_t used = 0;
    // capacity must be at least 1, or this wraps to a huge bound. The result has no terminating
    // NUL; use the returned length.
    capacity -= 1;  // the newline always fits
    AppendLogTime(unix_time_us, out, capacity, &used);
    AppendLogField(record.client, out, capacity, &used);
    AppendLogText(" ", out, capacity, &used);
    AppendLogField(record.method, out, capacity, &used);
    AppendLogText(" ", out, capacity, &used);
    AppendLogField(record.path, out, capacity, &used);
    char tail[96];
    int n = 0;
    if (record.status > 0) {
        n = std::snprintf(tail, sizeof tail, " %d %zu %" PRId64 ".%03dms", record.status,
                          record.bytes, record.duration_us / 1000,
                          static_cast<int>(record.duration_us % 1000));
    } else {
        n = std::snprintf(tail, sizeof tail, " - - %" PRId64 ".%03dms", record.duration_us / 1000,
                          static_cast<int>(record.duration_us % 1000));
    }
    AppendLogText(std::string_view(tail, static_cast<size_t>(n)), out, capacity, &used);
    // The fault is not escaped, so it must be plain text without quotes or newlines.
    if (record.fault != nullptr) {
        AppendLogText(" \"", out, capacity, &used);
        AppendLogText(record.fault, out, capacity, &used);
        AppendLogText("\"", out, capacity, &used);
    }
    if (record.aborted) {
        AppendLogText(" aborted", out, capacity, &used);
    }
    out[used++] = '\n';
    return used;
}

void WriteAccessLine(const AccessRecord& record) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char line[kLineCapacity];
    size_t size = FormatAccessLine(
        record, static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, line, sizeof line);
    WriteLogLine(STDERR_FILENO, line, size);
}

void LogMessage(std::string_view text) {
    // Joined into one string first, so the line normally goes out in a single write.
    std::string line = "larkpost-host: ";
    line.append(text);
    line.push_back('\n');
    WriteLogLine(STDERR_FILENO, line.data(), line.size());
}

}  // namespace larkpost
