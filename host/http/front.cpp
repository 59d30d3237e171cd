/*
 * Turns the library's callbacks into one path per request. OnConnection creates the
 * HttpConnection, which OnUri resets and returns as the request's context. OnRequest moves it
 * through its stages: Begin picks an answer or prepares for the body, later calls gather or drop
 * body bytes, and the final one queues a host page or goes through RunHere, the worker gate and
 * QueueModuleAnswer. OnCompleted records the request and readies the connection for the next. The
 * connection threads share the prebuilt pages, the drain flag and the counters in HttpFront, so
 * the daemon has to be stopped before those go away.
 */
#include "host/http/front.h"

#include <microhttpd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/access_log.h"
#include "host/host_pages.h"
#include "host/http/library_log.h"
#include "host/http/request_framing.h"
#include "host/peer_address.h"
#include "host/response_rules.h"
#include "host/worker_pool.h"

namespace larkpost {

namespace {

// Status line, fields (a redirect's longest Location among them), send buffer.
constexpr size_t kResponseHeaderRoom = kMaxLocationBytes + 8192;

// Keeps the body pointer non-null when the size is 0; shared by the requests of all connection
// threads.
BYTE g_empty_body[1] = {0};  // lpbData of a request without a body

// The library's messages while this thread starts the daemon. A failed start
// is reported once, by Start's own error with the address it was given (the
// library's bind message names port 0 when it is handed a socket address).
thread_local std::vector<std::string>* t_start_messages = nullptr;

// The response points at the page's bytes instead of copying them, so they have to stay in place
// until the response is destroyed. The caller owns the returned reference; null means the library
// couldn't create it.
MHD_Response* PersistentPage(std::string_view page) {
    MHD_Response* response = MHD_create_response_from_buffer(
        page.size(), const_cast<char*>(page.data()), MHD_RESPMEM_PERSISTENT);
    if (response != nullptr) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
    }
    return response;
}

// Adds what one field takes on the wire: "Host" with the value "a" gives 4 + 2 + 1 + 2 = 9.
// MHD_YES keeps the library going through the remaining fields.
MHD_Result AddFieldBytes(void* total, MHD_ValueKind /*kind*/, const char* name, const char* value) {
    *static_cast<size_t*>(total) +=
        std::strlen(name) + 2 + (value != nullptr ? std::strlen(value) : 0) + 2;  // ": ", CR LF
    return MHD_YES;
}

// The bytes of the request line and header fields, as --max-header counts
// them. The library's own pool is larger (it also builds the answer there),
// so without this check it takes fields well past the limit.
size_t RequestHeadBytes(MHD_Connection* connection, const char* method, const char* url,
                        size_t query_bytes) {
    // GET /larkpost.dll without a query starts at 3 + 1 + 13 + 0 + 1 + 10 + 2 = 30 bytes, before
    // the fields are added.
    size_t total = std::strlen(method) + 1 + std::strlen(url) + query_bytes + 1 +
                   std::strlen("HTTP/1.1\r\n") + 2;  // the empty line
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddFieldBytes, &total);
    return total;
}

// Looks up one header field for the module: HTTP_X_FORWARDED_FOR is the
// field X-Forwarded-For (the CGI names: upper case, "-" as "_"). A field whose
// own name holds "_" matches no variable, so "X_Forwarded_For" can't pass
// for it; repeated fields are joined with ", ".
struct HeaderSearch {
    std::string_view name;  // the variable without "HTTP_"
    std::string* value;
    bool found;
};

// A mismatch returns MHD_YES too: MHD_NO would end the walk before later fields are seen. Only the
// field's name is mapped, so the variable has to arrive in upper case.
MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* name, const char* value) {
    auto* search = static_cast<HeaderSearch*>(cls);
    const std::string_view field(name);
    if (field.size() != search->name.size()) {
        return MHD_YES;
    }
    // "X-Real-Ip" is compared as "X_REAL_IP" one character at a time; 'l' is 108, and 108 - 32 =
    // 76 is 'L'.
    for (size_t i = 0; i < field.size(); ++i) {
        const char ch = field[i];
        const char mapped = ch == '-'                  ? '_'
                            : (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32)
                                                       : ch;
        if (ch == '_' || mapped != search->name[i]) {
            return MHD_YES;
        }
    }
    // Decided by found, not by whether the value is empty: an empty first field followed by "b"
    // gives ", b".
    if (search->found) {
        search->value->append(", ");
    }
    search->value->append(value != nullptr ? value : "");
    search->found = true;
    return MHD_YES;
}

// The variable has to begin with "HTTP_", as the prefix is cut off by its length. The value is
// cleared first, so a miss leaves it empty, while a field that is present but empty still returns
// true. The source is the MHD_Connection that RunHere puts in header_source.
bool FindHttpHeader(const void* source, std::string_view variable, std::string* value) {
    HeaderSearch search{variable.substr(std::string_view("HTTP_").size()), value, false};
    value->clear();
    MHD_get_connection_values(static_cast<MHD_Connection*>(const_cast<void*>(source)),
                              MHD_HEADER_KIND, &CollectHeader, &search);
    return search.found;
}

// Takes decimal digits only: a sign, a space or an empty text gives false, and value is then left
// as it was.
bool ParseLength(const char* text, size_t* value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    size_t total = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Checked before the multiplication: while total is at most (SIZE_MAX - 9) / 10, total *
        // 10 + 9 still fits. "120" goes through 1, 12 and 120.
        if (*p < '0' || *p > '9' || total > (SIZE_MAX - 9) / 10) {
            return false;
        }
        total = total * 10 + static_cast<size_t>(*p - '0');
    }
    *value = total;
    return true;
}

}  // namespace

// The library's callbacks, with access to the front's internals.
struct HttpCallbacks {
    // Runs once the request line is read, before OnRequest, and its result becomes the request
    // pointer that OnRequest and OnCompleted receive. Clearing the old values here matters for a
    // request that ends before Begin: OnCompleted would otherwise record it with the previous
    // request's method, path and status.
    static void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
        (void)cls;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* hc = static_cast<HttpConnection*>(info ? info->socket_context : nullptr);
        // Null when OnConnection could not allocate the state; OnRequest then answers MHD_NO and
        // the connection ends.
        if (hc == nullptr) {
            return nullptr;
        }
        hc->stage = RequestStage::kNew;
        hc->started_us = MonotonicUs();
        hc->status = 0;
        hc->bytes = 0;
        hc->fault = nullptr;
        hc->method.clear();
        hc->path.clear();
        // "/larkpost.dll?a=%20b" leaves "a=%20b" in query. The path is not taken from here but
        // from the url that Begin gets.
        const char* question = std::strchr(uri, '?');
        hc->query.assign(question ? question + 1 : "");  // raw: the module decodes it
        return hc;
    }

    // The library calls this repeatedly for one request: first with the header only, then for each
    // piece of the body, and at last with *upload_size at 0. Setting *upload_size to 0 tells it
    // that the bytes were taken; bytes left over would be offered again. MHD_NO closes the
    // connection.
    static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/,
                                const char* upload_data, size_t* upload_size, void** request) {
        auto* front = static_cast<HttpFront*>(cls);
        auto* hc = static_cast<HttpConnection*>(*request);
        if (hc == nullptr) {
            return MHD_NO;
        }
        switch (hc->stage) {
            case RequestStage::kNew:
                return Begin(front, hc, connection, url, method);
            case RequestStage::kReceiving:
                if (*upload_size == 0) {
                    return front->RunHere(hc) ? MHD_YES : MHD_NO;
                }
                // The body never grows past the limit, so the subtraction can't wrap. With a limit
                // of 1000 and 900 bytes held, a piece of 100 still fits; one of 150 switches to
                // discarding with discarded at 1050.
                if (*upload_size > front->m_options.max_body_bytes - hc->body.size()) {
                    // The library takes no answer in mid-body: drop the rest, then 413.
                    hc->stage = RequestStage::kDiscarding;
                    hc->discarded = hc->body.size() + *upload_size;
                    hc->pending_status = MHD_HTTP_CONTENT_TOO_LARGE;
                    hc->pending_page = front->m_too_large;
                    hc->pending_bytes = kTooLargePage.size();
                    hc->body.Reset();
                    *upload_size = 0;
                    return MHD_YES;
                }
                if (!hc->body.Append(upload_data, *upload_size)) {
                    return MHD_NO;  // out of memory: drop the connection
                }
                *upload_size = 0;
                return MHD_YES;
            case RequestStage::kDiscarding:
                if (*upload_size != 0) {
                    hc->discarded += *upload_size;
                    *upload_size = 0;
                    // Bounds how much is read just to keep the connection usable. With a limit of
                    // 1000, 2001 / 2 = 1000 goes on and 2002 / 2 = 1001 ends it; halving the count
                    // avoids overflow from doubling a large limit.
                    if (hc->discarded / 2 > front->m_options.max_body_bytes) {
                        return MHD_NO;  // far past any limit: end the connection unanswered
                    }
                    return MHD_YES;
                }
                // The body has been read to its end, so the answer chosen earlier can be queued.
                return front->QueueStatic(hc, hc->pending_status, hc->pending_page,
                                          hc->pending_bytes)
                           ? MHD_YES
                           : MHD_NO;
            case RequestStage::kResponded:
                return MHD_YES;
        }
        return MHD_NO;
    }

    // Decides from the header alone. An answer queued here goes out without waiting for the body;
    // MHD_YES without an answer lets the body come in. Head size and framing are checked before
    // the path and Content-Length are used, so those checks hold for unknown paths as well.
    static MHD_Result Begin(HttpFront* front, HttpConnection* hc, MHD_Connection* connection,
                            const char* url, const char* method) {
        hc->method.assign(method);
        hc->path.assign(url);
        const size_t query_bytes = hc->query.empty() ? 0 : hc->query.size() + 1;  // with "?"
        if (RequestHeadBytes(connection, method, url, query_bytes) >
            front->m_options.max_header_bytes) {
            MHD_Response* page = PersistentPage(kHeaderTooLargePage);
            if (page == nullptr) {
                return MHD_NO;
            }
            MHD_add_response_header(page, MHD_HTTP_HEADER_CONNECTION, "close");
            const bool queued = front->QueueStatic(hc, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                                                   page, kHeaderTooLargePage.size());
            MHD_destroy_response(page);  // the queued answer keeps its own reference
            return queued ? MHD_YES : MHD_NO;
        }
        if (!HasSoundFraming(connection)) {
            return front->QueueStatic(hc, MHD_HTTP_BAD_REQUEST, front->m_bad_request,
                                      kBadRequestPage.size())
                       ? MHD_YES
                       : MHD_NO;
        }
        // Stays 0 when there is no usable Content-Length, as with a chunked body. OnRequest then
        // enforces the limit piece by piece.
        size_t length = 0;
        bool has_length = ParseLength(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                  MHD_HTTP_HEADER_CONTENT_LENGTH),
                                      &length);
        bool is_mount = hc->path == front->m_options.mount;
        if (!is_mount) {
            // Answered once the request is all read, so the connection stays open.
            bool to_mount = hc->path == "/";
            hc->stage = RequestStage::kDiscarding;
            hc->discarded = 0;
            hc->pending_status = to_mount ? MHD_HTTP_FOUND : MHD_HTTP_NOT_FOUND;
            hc->pending_page = to_mount ? front->m_to_mount : front->m_not_found;
            hc->pending_bytes = to_mount ? front->m_to_mount_page.size() : kNotFoundPage.size();
        }
        // Covers other paths too: with a limit of 1000, an unknown path declaring 5000 bytes gets
        // 413, not 404, because QueueStatic replaces the kDiscarding stage set above.
        if (has_length && length > front->m_options.max_body_bytes) {
            return front->QueueStatic(hc, MHD_HTTP_CONTENT_TOO_LARGE, front->m_too_large,
                                      kTooLargePage.size())
                       ? MHD_YES
                       : MHD_NO;
        }
        if (!is_mount) {
            return MHD_YES;
        }
        const char* type =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
        hc->content_type.assign(type ? type : "");
        hc->body.Clear();
        // The length has passed the limit check by now, so a declared length can't ask for more
        // than max_body_bytes.
        if (has_length && !hc->body.Reserve(length)) {
            return MHD_NO;
        }
        hc->stage = RequestStage::kReceiving;
        return MHD_YES;
    }

    // Runs when a request ends, whether answered or broken off; a status of 0 means that no answer
    // was chosen for it.
    static void OnCompleted(void* cls, MHD_Connection* /*connection*/, void** request,
                            MHD_RequestTerminationCode code) {
        auto* front = static_cast<HttpFront*>(cls);
        auto* hc = static_cast<HttpConnection*>(*request);
        if (hc == nullptr) {
            return;
        }
        if (front->m_options.metrics != nullptr) {
            front->m_options.metrics->CountRequest(FrontKind::kHttp, hc->status);
        }
        if (front->m_options.access_log) {
            AccessRecord record;
            record.client = hc->client;
            record.method = hc->method;
            record.path = hc->path;
            record.status = hc->status;
            record.bytes = hc->bytes;
            record.duration_us = MonotonicUs() - hc->started_us;
            record.fault = hc->fault;
            record.aborted = code != MHD_REQUEST_TERMINATED_COMPLETED_OK;
            WriteAccessLine(record);
        }
        // Set only by RunHere, so requests that never got there don't lower the count. This comes
        // after the metrics and the log line, so whoever waits for the count to reach zero doesn't
        // go ahead before this request is recorded.
        if (hc->in_flight) {
            hc->in_flight = false;
            front->m_in_flight.fetch_sub(1);
        }
        hc->stage = RequestStage::kNew;
        // With a limit of 1000, a body of 250 bytes keeps its buffer and one of 251 gives it up,
        // so idle connections don't hold on to large bodies.
        if (hc->body.size() > front->m_options.max_body_bytes / 4) {
            hc->body.Reset();  // keep small buffers for the next request, not big ones
        }
        // The next request has to arrive in full within this time, waiting included, since
        // incoming body bytes don't move the deadline. 30 seconds become 30000 ms, and the LL
        // makes the product 64-bit.
        hc->deadline_ms.store(CoarseMonotonicMs() + front->m_options.idle_timeout_s * 1000LL);
        *request = nullptr;
    }

    // The socket context owns the HttpConnection from the STARTED call to the CLOSED one, across
    // all requests on the connection.
    static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                             MHD_ConnectionNotificationCode code) {
        auto* front = static_cast<HttpFront*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* hc = new (std::nothrow) HttpConnection;
            *socket_context = hc;
            if (hc == nullptr) {
                return;
            }
            hc->front = front;
            hc->connection = connection;
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            hc->fd = fd ? fd->connect_fd : -1;
            const MHD_ConnectionInfo* peer =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            if (peer != nullptr) {
                FormatPeerAddress(peer->client_addr, hc->client, sizeof hc->client);
            }
            hc->deadline_ms.store(CoarseMonotonicMs() + front->m_options.idle_timeout_s * 1000LL);
            // Inserted last, because a sweep on another thread may read the fd and deadline as
            // soon as the entry is in the table.
            front->m_connections.Insert(hc);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* hc = static_cast<HttpConnection*>(*socket_context);
            if (hc != nullptr) {
                // Unlinked before the delete: Remove waits for the table's lock, so a sweep in
                // progress is finished with this entry before its memory is freed.
                front->m_connections.Remove(hc);
                delete hc;
                *socket_context = nullptr;
            }
        }
    }

    // The pointer is per thread, so only messages raised on the thread inside Start are held back.
    // Those of the daemon's own threads go straight to the log.
    [[gnu::format(printf, 2, 0)]] static void OnLibraryLog(void* /*cls*/, const char* format,
                                                           va_list args) {
        std::string text = LibraryLogLine(format, args);
        if (t_start_messages != nullptr) {
            t_start_messages->push_back(std::move(text));
            return;
        }
        LogMessage("libmicrohttpd: " + text);
    }
};

// The gate, and the metrics and audit objects named in the options, are borrowed and have to
// outlive the front. Nothing is bound until Start.
HttpFront::HttpFront(const HttpFrontOptions& options, PFN_HTTPEXTENSIONPROC proc, WorkerGate* gate)
    : m_options(options), m_proc(proc), m_gate(gate) {}

// The daemon stops first, since connection threads may still be queueing these pages. Pages that
// were never created are null and skipped.
HttpFront::~HttpFront() {
    Stop();
    for (MHD_Response* page : {m_bad_request, m_not_found, m_too_large, m_unavailable,
                               m_unavailable_closing, m_to_mount}) {
        if (page != nullptr) {
            MHD_destroy_response(page);
        }
    }
}

// After a failure, the pages already created stay in their members for the destructor to release.
// The unavailable page exists twice because header fields belong to the response object: a shared
// one can't say "close" to some clients only.
bool HttpFront::CreatePages() {
    m_bad_request = PersistentPage(kBadRequestPage);
    m_not_found = PersistentPage(kNotFoundPage);
    m_too_large = PersistentPage(kTooLargePage);
    m_unavailable = PersistentPage(kUnavailablePage);
    m_unavailable_closing = PersistentPage(kUnavailablePage);
    ByteBuffer page;
    if (!AppendRedirectPage(m_options.mount, &page)) {
        return false;
    }
    // Copied into a member because the response refers to these bytes for as long as it lives,
    // while the local buffer ends with this call.
    m_to_mount_page.assign(page.data(), page.size());
    m_to_mount = PersistentPage(m_to_mount_page);
    if (!m_bad_request || !m_not_found || !m_too_large || !m_unavailable ||
        !m_unavailable_closing || !m_to_mount) {
        return false;
    }
    // A client whose body was refused, or can't be told apart from the next
    // request, may still be sending it: end the connection.
    MHD_add_response_header(m_bad_request, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_add_response_header(m_too_large, MHD_HTTP_HEADER_CONNECTION, "close");
    std::string retry = std::to_string(kRetryAfterS);
    MHD_add_response_header(m_unavailable, MHD_HTTP_HEADER_RETRY_AFTER, retry.c_str());
    MHD_add_response_header(m_unavailable_closing, MHD_HTTP_HEADER_RETRY_AFTER, retry.c_str());
    MHD_add_response_header(m_unavailable_closing, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_add_response_header(m_to_mount, MHD_HTTP_HEADER_LOCATION, m_options.mount.c_str());
    return true;
}

bool HttpFront::Start(std::string* error) {
    if (!CreatePages()) {
        *error = "out of memory";
        return false;
    }
    // One thread per connection: it reads the request, runs the module once
    // the request is complete (within the gate's bound) and writes the answer,
    // with no hand-off between threads. A slow client holds its own thread,
    // never a slot of the gate.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                     MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (m_options.address.ss_family == AF_INET6) {
        flags |= MHD_USE_IPv6;
    }
    // The library reads the request line and header fields into this pool,
    // and builds the response header in what is left of it.
    size_t memory_limit = m_options.max_header_bytes + kResponseHeaderRoom;
    std::vector<std::string> start_messages;
    // Points at a local vector, so it has to be cleared again before Start returns on either path.
    t_start_messages = &start_messages;
    // The options travel as varargs, so each value needs exactly the type the library reads, such
    // as size_t for memory_limit. The logger comes first so that messages about later options
    // reach it. Each callback gets this front as its cls.
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpCallbacks::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
        &HttpCallbacks::OnLibraryLog, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&m_options.address), MHD_OPTION_URI_LOG_CALLBACK,
        &HttpCallbacks::OnUri, this, MHD_OPTION_NOTIFY_COMPLETED, &HttpCallbacks::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &HttpCallbacks::OnConnection, this,
        MHD_OPTION_CONNECTION_LIMIT, m_options.max_connections, MHD_OPTION_CONNECTION_TIMEOUT,
        m_options.idle_timeout_s, MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory_limit,
        MHD_OPTION_THREAD_STACK_SIZE, kWorkerStackBytes, MHD_OPTION_END);
    // Saved at once, as the calls that follow may change errno.
    const int start_errno = errno;
    t_start_messages = nullptr;
    if (m_daemon == nullptr) {
        *error = std::string("cannot listen: ") + std::strerror(start_errno);
        return false;
    }
    for (const std::string& message : start_messages) {
        LogMessage("libmicrohttpd: " + message);
    }
    // Reads back the port really bound: an address with port 0 leaves the choice to the system.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : 0;
    return true;
}

// Called by OnRequest once the body is complete. False means that no answer could be queued, and
// OnRequest then drops the connection.
bool HttpFront::RunHere(HttpConnection* hc) {
    hc->deadline_ms.store(0);  // complete: from here on the request is ours, not the client's
    hc->in_flight = true;
    // Counted before the drain flag is read. A request that still finds the flag unset is
    // therefore already visible to a drain that sets the flag and then reads the count.
    // OnCompleted takes it off again, for refused requests too.
    m_in_flight.fetch_add(1);
    if (m_draining) {
        return QueueStatic(hc, MHD_HTTP_SERVICE_UNAVAILABLE, m_unavailable_closing,
                           kUnavailablePage.size());
    }
    if (!m_gate->Enter()) {
        if (m_options.metrics != nullptr) {
            m_options.metrics->CountQueueFull(FrontKind::kHttp);
        }
        // The flag is read anew because a drain may have begun since the check above; the client
        // is then told to close instead of keeping the connection.
        return QueueStatic(hc, MHD_HTTP_SERVICE_UNAVAILABLE,
                           m_draining ? m_unavailable_closing : m_unavailable,
                           kUnavailablePage.size());
    }
    // Raised only after Enter succeeds, so requests refused by the gate aren't counted as running
    // in the module. Each successful Enter is paired with the Leave below.
    m_in_module.fetch_add(1);
    RequestInput input;
    input.method = hc->method.data();
    input.query = hc->query.data();
    input.path_info = hc->path_info;
    input.content_type = hc->content_type.data();
    input.remote_address = hc->client;
    input.body = hc->body.empty() ? g_empty_body : reinterpret_cast<BYTE*>(hc->body.data());
    input.body_size = hc->body.size();
    input.front = "http";
    // These two belong together: FindHttpHeader casts the source back to an MHD_Connection.
    input.find_header = &FindHttpHeader;
    input.header_source = hc->connection;
    input.metrics = m_options.metrics;
    input.audit = m_options.audit;
    RunExtensionRequest(m_proc, input, &hc->response);
    m_in_module.fetch_sub(1);
    m_gate->Leave();
    return QueueModuleAnswer(hc);
}

// Hands the module's body to the library without copying it, then adds the module's header fields.
// False leaves the request unanswered, and the caller ends the connection.
bool HttpFront::QueueModuleAnswer(HttpConnection* hc) {
    ExtensionResponse& answer = hc->response;
    // Read before Release gives the buffer away. With MHD_RESPMEM_MUST_FREE the library frees the
    // buffer along with the response.
    size_t size = answer.body.size();
    MHD_Response* response =
        MHD_create_response_from_buffer(size, answer.body.Release(), MHD_RESPMEM_MUST_FREE);
    if (response == nullptr) {
        return false;
    }
    std::string& text = answer.header_text;
    // For "X-A: 1" the byte after the name and the byte after the value become terminators,
    // because the library wants C strings. It copies both, so header_text need not outlive the
    // call, but it can't be parsed again afterwards.
    ForEachHeaderField(text, [&](std::string_view name, std::string_view value) {
        // Both views point into `text`, which is ours: end each in place.
        const_cast<char*>(name.data())[name.size()] = '\0';
        const_cast<char*>(value.data())[value.size()] = '\0';
        MHD_add_response_header(response, name.data(), value.data());
    });
    // The drain flag is read after the module has run, so a request that began before the drain
    // still closes its connection.
    if (answer.close_connection || m_draining) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    hc->status = answer.status;
    hc->bytes = size;
    hc->fault = answer.fault;
    hc->stage = RequestStage::kResponded;
    MHD_Result queued =
        MHD_queue_response(hc->connection, static_cast<unsigned>(answer.status), response);
    // Drops this function's reference. The queued answer holds its own, and the response and its
    // body are freed once that is released.
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

// The library takes its own reference to the page, so many threads can queue the same one while
// the front keeps it. Clearing the deadline stops the sweeper from cutting off the answer; answers
// from Begin and from the discarding stage don't pass through RunHere, which clears it too.
bool HttpFront::QueueStatic(HttpConnection* hc, int status, MHD_Response* page, size_t bytes) {
    hc->status = status;
    hc->bytes = bytes;
    hc->stage = RequestStage::kResponded;
    hc->deadline_ms.store(0);
    return MHD_queue_response(hc->connection, static_cast<unsigned>(status), page) == MHD_YES;
}

// The exchange lets only the first call through, so the listener is closed once. Without a running
// daemon the flag stays unset.
void HttpFront::BeginDrain() {
    if (m_daemon == nullptr || m_draining.exchange(true)) {
        return;
    }
    // Quiescing ends accepting but leaves open connections running, and hands the listening socket
    // to the caller to close. It relies on MHD_USE_ITC among Start's flags.
    MHD_socket listener = MHD_quiesce_daemon(m_daemon);
    if (listener != MHD_INVALID_SOCKET) {
        close(listener);
    }
}

// Joins the connection threads, whose last callbacks still use this front's table and counters.
// Clearing the pointer makes a second call, such as the destructor's, do nothing.
void HttpFront::Stop() {
    if (m_daemon != nullptr) {
        MHD_stop_daemon(m_daemon);
        m_daemon = nullptr;
    }
}

}  // namespace larkpost
