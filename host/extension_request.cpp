/*
 * Runs one request through the module's HttpExtensionProc and collects its answer in an
 * ExtensionResponse. RunExtensionRequest fills a control block on its own stack and calls the
 * module, which calls back into the functions here; ConnID leads each of them to the request's
 * Exchange. Nothing is sent from here: status, header and body gather in the response, which the
 * caller has complete when the module returns. An answer that can't be used sets a fault, and a
 * fault turns the whole answer into the 500 page, whatever the module returns.
 */
#include "host/extension_request.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "host/audit_log.h"
#include "host/metrics.h"
#include "host/response_rules.h"
#include "host/send_record.h"
#include "platform/last_error.h"

namespace larkpost {

namespace {

// Counts requests as they start, from any thread; relaxed order is enough, as no other data
// depends on the count.
std::atomic<uint64_t> g_requests_run{0};

// Win32 codes the callbacks leave in the thread's last-error value.
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorInvalidIndex = 1413;

constexpr std::string_view kErrorPage =
    "<html><head><title>500 Internal Server Error</title></head>"
    "<body><h1>Internal Server Error</h1></body></html>\n";

// One request's control block and what the module has answered so far.
// ConnID points here; the callbacks find their request through it.
struct Exchange {
    EXTENSION_CONTROL_BLOCK ecb;
    const RequestInput* input;
    ExtensionResponse* response;
    size_t read_offset;  // next body byte that ReadClient hands out
    bool sent_headers = false;
    bool wrote = false;
    bool redirected = false;

    // A header or redirect counts from the attempt, even a refused one, as its flag is set before
    // its text is checked; a body write counts once it is stored.
    bool Answered() const { return sent_headers || wrote || redirected; }

    // Marks the answer unusable: the host sends its 500 page instead.
    BOOL Fault(const char* why) {
        // The first reason is kept, since a later one may only follow from it.
        if (response->fault == nullptr) {
            response->fault = why;
        }
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
};

char g_no_translated_path[1] = "";  // the host maps no URL to a file

constexpr std::string_view kHeaderVariablePrefix = "HTTP_";  // HTTP_ORIGIN: the Origin field

Exchange* FromConn(HCONN conn) {
    return static_cast<Exchange*>(conn);
}

BOOL WINAPI ReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    Exchange* ex = FromConn(conn);
    if (buffer == nullptr || size == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
    // RunExtensionRequest hands over the whole body and starts read_offset at its end, so `left`
    // is 0 and the module gets 0 bytes with TRUE. From offset 60 of a 100-byte body, a read of 64
    // would get 40.
    size_t left = ex->input->body_size - ex->read_offset;
    size_t count = *size < left ? *size : left;
    if (count > 0) {
        std::memcpy(buffer, ex->input->body + ex->read_offset, count);
    }
    ex->read_offset += count;
    *size = static_cast<DWORD>(count);  // 0: the whole body has been read
    return TRUE;
}

BOOL WINAPI WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*reserved*/) {
    Exchange* ex = FromConn(conn);
    // A write after a redirect is refused without a fault, which leaves the redirect's answer as
    // it is.
    if (bytes == nullptr || (buffer == nullptr && *bytes != 0) || ex->redirected) {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
    if (ex->response->fault != nullptr) {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
    ByteBuffer& body = ex->response->body;
    // Compared with the room left, so that no sum can overflow: with 10 bytes left, a write of 11
    // is a fault and none of it is stored.
    if (*bytes > kMaxResponseBodyBytes - body.size()) {
        return ex->Fault("response body over the limit");
    }
    if (!body.Append(buffer, *bytes)) {
        ex->Fault("out of memory");
        // Fault has just set the invalid-parameter code; this puts the real cause in its place, so
        // it must come second.
        SetLastError(kErrorNotEnoughMemory);
        return FALSE;
    }
    ex->wrote = true;
    return TRUE;
}

BOOL SendResponseHeader(Exchange* ex, const char* status, const char* headers) {
    if (ex->Answered()) {
        return ex->Fault("header sent after the answer began");
    }
    ex->sent_headers = true;
    // The scan stops one byte past the limit: an overlong text still shows as too long, and the
    // module's string is not read to its end.
    std::string_view status_text =
        status ? std::string_view(status, strnlen(status, kMaxStatusTextBytes + 1))
               : std::string_view("200 OK");
    int code = 0;
    std::string_view reason;
    if (!ParseStatusText(status_text, &code, &reason)) {
        return ex->Fault("unsafe status line");
    }
    std::string_view header_text;
    if (headers != nullptr) {
        header_text = std::string_view(headers, strnlen(headers, kMaxHeaderTextBytes + 1));
    }
    if (!IsSafeHeaderText(header_text)) {
        return ex->Fault("unsafe header line");
    }
    // Stored only when both texts have passed. The views point into the module's memory, so they
    // are copied before the callback returns.
    ExtensionResponse* response = ex->response;
    response->status = code;
    response->reason.assign(reason);
    response->header_text.assign(header_text);
    return TRUE;
}

BOOL SendRedirect(Exchange* ex, const char* url, const DWORD* size) {
    if (ex->Answered()) {
        return ex->Fault("redirect after the answer began");
    }
    ex->redirected = true;
    if (url == nullptr) {
        return ex->Fault("redirect without a URL");
    }
    // A given size may count the terminating zero: "/ok" with a size of 4 becomes 3 below. Without
    // a size, the scan stops one byte past the limit.
    size_t length = size ? *size : strnlen(url, kMaxRedirectUrlBytes + 1);
    if (length > 0 && url[length - 1] == '\0') {
        --length;  // a length that counts the terminating zero
    }
    std::string_view target(url, length);
    if (!IsSafeRedirectUrl(target)) {
        return ex->Fault("unsafe redirect URL");
    }
    // Exactly the URL given, encoded only where a header line needs it.
    const std::string location = LocationValue(target);
    ExtensionResponse* response = ex->response;
    response->status = 302;
    response->reason.assign("Found");
    response->header_text.assign("Location: ");
    response->header_text.append(location);
    response->header_text.append("\r\nContent-Type: text/html\r\n");
    if (!AppendRedirectPage(location, &response->body)) {
        ex->Fault("out of memory");
        SetLastError(kErrorNotEnoughMemory);
        return FALSE;
    }
    return TRUE;
}

// A module's report of one Send: counted and written on this thread. It
// changes nothing in the answer.
BOOL ReportSend(Exchange* ex, const void* buffer, const DWORD* size) {
    SendRecord record;
    if (!ReadSendReport(buffer, size, &record)) {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
    // Either pointer may be null, and the other still gets the record.
    if (ex->input->metrics != nullptr) {
        ex->input->metrics->CountSend(record);
    }
    if (ex->input->audit != nullptr) {
        ex->input->audit->Write(record);
    }
    return TRUE;
}

BOOL WINAPI ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                  LPDWORD data_type) {
    Exchange* ex = FromConn(conn);
    switch (request) {
        case HSE_REQ_SEND_RESPONSE_HEADER:
            // For this request the header text arrives in the data_type argument, so it is cast
            // back to characters; `size` is not looked at.
            return SendResponseHeader(ex, static_cast<const char*>(buffer),
                                      reinterpret_cast<const char*>(data_type));
        case HSE_REQ_SEND_URL_REDIRECT_RESP:
            return SendRedirect(ex, static_cast<const char*>(buffer), size);
        case HSE_REQ_DONE_WITH_SESSION:
            return TRUE;  // every request here is synchronous: nothing to do
        case HSE_REQ_LARKPOST_SEND_REPORT:
            return ReportSend(ex, buffer, size);
        default:
            // An unknown request fails without a fault, so a module may try one and still answer.
            SetLastError(kErrorInvalidParameter);
            return FALSE;
    }
}

BOOL CopyVariable(std::string_view value, LPVOID buffer, LPDWORD size) {
    // The size counts the terminating zero: "POST" needs 5. With room for 4, or a null buffer,
    // nothing is copied, *size becomes 5 and the module can call again with enough room.
    if (*size < value.size() + 1 || buffer == nullptr) {
        *size = static_cast<DWORD>(value.size() + 1);
        SetLastError(kErrorInsufficientBuffer);
        return FALSE;
    }
    std::memcpy(buffer, value.data(), value.size());
    static_cast<char*>(buffer)[value.size()] = '\0';
    *size = static_cast<DWORD>(value.size() + 1);
    return TRUE;
}

BOOL WINAPI GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    Exchange* ex = FromConn(conn);
    if (name == nullptr || size == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return FALSE;
    }
    const RequestInput& in = *ex->input;
    std::string_view key(name);
    char length_text[24];
    if (key == "REQUEST_METHOD") {
        return CopyVariable(in.method, buffer, size);
    }
    if (key == "QUERY_STRING") {
        return CopyVariable(in.query, buffer, size);
    }
    if (key == "PATH_INFO") {
        return CopyVariable(in.path_info, buffer, size);
    }
    if (key == "CONTENT_TYPE") {
        return CopyVariable(in.content_type, buffer, size);
    }
    if (key == "CONTENT_LENGTH") {
        // The length of the body actually held, not a header field's claim; 24 characters are
        // enough for the 20 digits of the largest 64-bit size.
        int n = std::snprintf(length_text, sizeof length_text, "%zu", in.body_size);
        return CopyVariable(std::string_view(length_text, static_cast<size_t>(n)), buffer, size);
    }
    // No host name is looked up: both names give the address.
    if (key == "REMOTE_ADDR" || key == "REMOTE_HOST") {
        return CopyVariable(in.remote_address, buffer, size);
    }
    if (key == HSE_LARKPOST_FRONT_VARIABLE) {
        return CopyVariable(in.front, buffer, size);
    }
    std::string field;
    // The key goes to find_header with its prefix still on. A bare "HTTP_" names no field and is
    // not looked up.
    if (key.size() > kHeaderVariablePrefix.size() && key.starts_with(kHeaderVariablePrefix) &&
        in.find_header != nullptr && in.find_header(in.header_source, key, &field)) {
        return CopyVariable(field, buffer, size);
    }
    SetLastError(kErrorInvalidIndex);
    return FALSE;
}

// Replaces whatever was collected with the host's own 500 page.
void AnswerError(ExtensionResponse* response) {
    // The fault itself stays set, so the caller can still tell why this page went out.
    response->status = 500;
    response->reason.assign("Internal Server Error");
    response->header_text.assign("Content-Type: text/html\r\n");
    response->body.Clear();
    response->body.Append(kErrorPage.data(), kErrorPage.size());
}

}  // namespace

// Makes the object ready for another request; the body keeps its memory. The 200 OK set here is
// what a module gets when it writes a body without sending a header.
void ExtensionResponse::Clear() {
    status = 200;
    reason.assign("OK");
    header_text.clear();
    body.Clear();
    close_connection = false;
    fault = nullptr;
}

uint64_t ExtensionRequestsRun() {
    return g_requests_run.load(std::memory_order_relaxed);
}

void RunExtensionRequest(PFN_HTTPEXTENSIONPROC proc, const RequestInput& input,
                         ExtensionResponse* response) {
    g_requests_run.fetch_add(1, std::memory_order_relaxed);
    response->Clear();
    // Lives in this frame, so ConnID and the control block are valid only until this function
    // returns. The braces also zero the block's fields that are not set below.
    Exchange ex{};
    ex.input = &input;
    ex.response = response;
    EXTENSION_CONTROL_BLOCK& ecb = ex.ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = MakeExtensionVersion(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    ecb.ConnID = &ex;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = input.method;
    ecb.lpszQueryString = input.query;
    ecb.lpszPathInfo = input.path_info;
    ecb.lpszPathTranslated = g_no_translated_path;
    // The count fields are 32 bits wide, so the body must be shorter than 4 GiB.
    ecb.cbTotalBytes = static_cast<DWORD>(input.body_size);
    // The front holds the whole body already: handing all of it over spares
    // the module a copy (ReadClient then finds nothing more).
    ecb.cbAvailable = static_cast<DWORD>(input.body_size);
    ecb.lpbData = input.body;
    ecb.lpszContentType = input.content_type;
    ecb.GetServerVariable = GetServerVariable;
    ecb.WriteClient = WriteClient;
    ecb.ReadClient = ReadClient;
    ecb.ServerSupportFunction = ServerSupportFunction;
    ex.read_offset = ecb.cbAvailable;

    DWORD result = HSE_STATUS_ERROR;
    try {
        result = proc(&ecb);
    } catch (...) {
        // Exceptions end here, so none reaches the calling front; this reason replaces any earlier
        // fault.
        response->fault = "module threw an exception";
    }
    // Checked before the result: a module that ignores a FALSE from a callback and reports success
    // still gets the 500 page.
    if (response->fault != nullptr) {
        AnswerError(response);
        return;
    }
    // Any other result counts as a failure. Success without an answer goes out as 200 with an
    // empty body.
    bool succeeded = result == HSE_STATUS_SUCCESS || result == HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    if (!succeeded) {
        if (!ex.Answered()) {
            response->fault = "module failed without answering";
            AnswerError(response);
            return;
        }
        response->close_connection = true;  // what it answered goes out, then the connection ends
    }
    // Comes last, as it takes the final status and body size; the 500 page returns earlier, with a
    // Content-Type of its own.
    AddDefaultContentType(response->status, response->body.size(), &response->header_text);
}

}  // namespace larkpost
