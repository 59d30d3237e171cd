/*
 * Turns a finished answer into FastCGI records appended to the caller's `out`, behind whatever it
 * already holds. Both public builders keep one order: status line, fields, Content-Length with the
 * blank line, then AppendEnd, which wraps head and body and ends the request. The body must be
 * complete first, as its size goes into the head.
 */
#include "host/fastcgi/answer.h"

#include <microhttpd.h>
#include <strings.h>

#include "host/fastcgi/records.h"
#include "host/front_limits.h"
#include "host/host_pages.h"
#include "host/response_rules.h"

namespace larkpost {

namespace {

// The reason texts the HTTP front's library sends, so both fronts agree.
void AppendStatusLine(std::string* head, int status) {
    head->append("Status: ");
    head->append(std::to_string(status));
    head->push_back(' ');
    head->append(MHD_get_reason_phrase_for(static_cast<unsigned>(status)));
    head->append("\r\n");
}

void AppendEnd(std::string* out, uint16_t request_id, std::string_view head,
               std::string_view body) {
    AppendFcgiStream(out, kFcgiStdout, request_id, head);
    AppendFcgiStream(out, kFcgiStdout, request_id, body);
    // A record without content ends the STDOUT stream, so it follows the last body byte and
    // precedes END_REQUEST.
    AppendFcgiRecord(out, kFcgiStdout, request_id, {});
    AppendFcgiEndRequest(out, request_id, 0, kFcgiRequestComplete);
}

void AppendLengthAndEnd(std::string* head, size_t body_size) {
    head->append("Content-Length: ");
    head->append(std::to_string(body_size));
    // The second line break is the blank line that ends the head, so no field may be added after
    // this call.
    head->append("\r\n\r\n");
}

}  // namespace

bool IsFrontServerControlHeader(std::string_view name) {
    constexpr std::string_view kStatus = "Status";
    constexpr std::string_view kAccel = "X-Accel-";
    // "Status" must match in full, "X-Accel-" only as a prefix, both in any case: "status" and
    // "x-accel-redirect" match, "Status-Text" does not.
    if (name.size() == kStatus.size() &&
        strncasecmp(name.data(), kStatus.data(), kStatus.size()) == 0) {
        return true;
    }
    return name.size() >= kAccel.size() &&
           strncasecmp(name.data(), kAccel.data(), kAccel.size()) == 0;
}

void AppendFcgiModuleAnswer(std::string* out, uint16_t request_id,
                            const ExtensionResponse& response) {
    std::string head;
    head.reserve(64 + response.header_text.size());
    // Only the code is passed on; the module's own reason text is not sent.
    AppendStatusLine(&head, response.status);
    ForEachHeaderField(response.header_text, [&](std::string_view name, std::string_view value) {
        if (IsFrontServerControlHeader(name)) {
            return;
        }
        head.append(name);
        head.append(": ");
        head.append(value);
        head.append("\r\n");
    });
    AppendLengthAndEnd(&head, response.body.size());
    AppendEnd(out, request_id, head, std::string_view(response.body.data(), response.body.size()));
}

void AppendFcgiHostAnswer(std::string* out, uint16_t request_id, int status) {
    std::string_view page = HostPageFor(status);
    std::string head;
    AppendStatusLine(&head, status);
    head.append("Content-Type: text/html\r\n");
    if (status == 503) {
        head.append("Retry-After: " + std::to_string(kRetryAfterS) + "\r\n");
    }
    AppendLengthAndEnd(&head, page.size());
    AppendEnd(out, request_id, head, page);
}

}  // namespace larkpost
