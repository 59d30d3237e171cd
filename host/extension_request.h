// The request adapter shared by every front (HTTP, FastCGI): runs one
// complete request through a module's HttpExtensionProc on one
// EXTENSION_CONTROL_BLOCK and collects its answer. One call per request, on
// the worker thread that runs it; nothing is shared between requests.
#pragma once

#include <cstdint>
#include <string>

#include "host/byte_buffer.h"
#include "platform/isapi.h"

namespace larkpost {

class AuditLog;
class HostMetrics;

// Finds a request's header field by its server-variable name ("HTTP_ORIGIN",
// "HTTP_X_FORWARDED_FOR"): false when the request has none; a field given
// more than once is joined with ", ". Each front knows where its fields are.
using HeaderLookup = bool (*)(const void* source, std::string_view variable, std::string* value);

// Requests run through RunExtensionRequest so far, by every front; any thread.
uint64_t ExtensionRequestsRun();

constexpr size_t kMaxResponseBodyBytes = 16u << 20;  // a runaway module cannot fill memory

// One request as a front received it, complete: the body is all there, so a
// slow client never holds a worker. The texts are zero-terminated and owned
// by the front; the module may write into them (they are LPSTR) during Run.
struct RequestInput {
    char* method = nullptr;
    char* query = nullptr;  // the URL's query text without "?", raw
    char* path_info = nullptr;
    char* content_type = nullptr;  // "" when the request has none
    const char* remote_address = "";
    BYTE* body = nullptr;
    size_t body_size = 0;    // at most DWORD's range; the fronts' body limit is far below
    const char* front = "";  // the LARKPOST_FRONT variable: "http" or "fastcgi"
    HeaderLookup find_header = nullptr;  // null: the request has no header fields to offer
    const void* header_source = nullptr;
    HostMetrics* metrics = nullptr;  // where a Send's report is counted; null: nowhere
    AuditLog* audit = nullptr;       // and written; null: nowhere
};

// The module's answer, checked against the header-safety rules and ready to
// send: a front writes the status, the header lines and the body as they are.
struct ExtensionResponse {
    int status = 200;
    std::string reason;       // the module's reason text, or the standard one
    std::string header_text;  // checked lines "Name: value\r\n", host-owned fields left in
    ByteBuffer body;
    bool close_connection = false;  // the module failed after answering
    const char* fault = nullptr;    // why the host answered 500, for the log; null otherwise

    // Empties it for the next request, keeping its memory.
    void Clear();
};

// Runs HttpExtensionProc once for `input` and leaves the answer in *response
// (cleared first). A module that answers unsafely, fails without answering or
// throws gets a 500 page from the host instead. The module's server
// variables: REQUEST_METHOD, QUERY_STRING, PATH_INFO, CONTENT_TYPE,
// CONTENT_LENGTH, REMOTE_ADDR, REMOTE_HOST (the address again: no name is
// looked up), LARKPOST_FRONT and HTTP_<FIELD> for the request's header
// fields. A Send report (HSE_REQ_LARKPOST_SEND_REPORT) goes to the input's
// metrics and audit log on the calling thread.
void RunExtensionRequest(PFN_HTTPEXTENSIONPROC proc, const RequestInput& input,
                         ExtensionResponse* response);

}  // namespace larkpost
