// The access log: one line per request on stderr with time, client address,
// method, path, status, bytes and duration. Never the query text or the body,
// which carry people's addresses and messages. Any thread; one write per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace larkpost {

struct AccessRecord {
    std::string_view client;
    std::string_view method;
    std::string_view path;  // without the query text
    int status = 0;         // 0: the HTTP library answered the request itself
    size_t bytes = 0;       // body bytes of the answer
    int64_t duration_us = 0;
    const char* fault = nullptr;  // why the host answered 500, if it did
    bool aborted = false;         // the connection ended before the answer was sent
};

// Formats the record into `out` (a line ended by "\n"); returns its length.
// Control characters and non-ASCII bytes of method and path are shown as \xNN.
size_t FormatAccessLine(const AccessRecord& record, int64_t unix_time_us, char* out,
                        size_t capacity);

// Formats the record with the current time and writes it to stderr at once.
void WriteAccessLine(const AccessRecord& record);

// Writes one diagnostic line "larkpost-host: <text>" to stderr.
void LogMessage(std::string_view text);

// The pieces of the host's log lines, for the audit log as well; each
// appends to `out` while it has room (used < capacity).
// The time as "2026-01-31T12:00:00.000Z " (UTC, milliseconds).
void AppendLogTime(int64_t unix_time_us, char* out, size_t capacity, size_t* used);
// A field from outside: "-" when empty, cut at 256 bytes ("..." then),
// control bytes, blanks, non-ASCII, "\" and the double quote as \xNN.
void AppendLogField(std::string_view text, char* out, size_t capacity, size_t* used);
// Text as it is.
void AppendLogText(std::string_view text, char* out, size_t capacity, size_t* used);
// Writes the whole line to `fd` (retrying partial writes); gives up silently.
void WriteLogLine(int fd, const char* data, size_t size);

}  // namespace larkpost
