// The HTTP/1.1 front on libmicrohttpd, one thread per connection: routes the
// mount path to the module, run on the connection's thread once the request is
// complete and within the worker gate's bound (no event loop ever runs module
// code, and a slow client holds only its own thread), answers "/" with a
// redirect and anything else with 404, and enforces the limits. Start, drain
// and stop from one thread; the callbacks run on the connection threads.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host/audit_log.h"
#include "host/front_limits.h"
#include "host/http/connection.h"
#include "host/metrics.h"
#include "host/worker_gate.h"
#include "platform/isapi.h"

struct MHD_Daemon;
struct MHD_Response;

namespace larkpost {

struct HttpFrontOptions {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    std::string mount = "/larkpost.dll";
    size_t max_body_bytes = kDefaultMaxBodyBytes;
    size_t max_header_bytes = kDefaultMaxHeaderBytes;
    unsigned max_connections = kDefaultMaxConnections;
    unsigned idle_timeout_s = kDefaultIdleTimeoutS;
    bool access_log = true;
    HostMetrics* metrics = nullptr;  // counts requests and Sends when set
    AuditLog* audit = nullptr;       // writes a line per Send when set
};

class HttpFront {
  public:
    HttpFront(const HttpFrontOptions& options, PFN_HTTPEXTENSIONPROC proc, WorkerGate* gate);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // Binds and starts serving. False with `error` set when the address can't
    // be bound or the library refuses the settings.
    bool Start(std::string* error);
    uint16_t Port() const { return m_port; }

    // Closes connections past their deadline: a client that trickles its
    // request, or stays idle, is cut off. Call a few times a second.
    void SweepConnections() { m_connections.Sweep(CoarseMonotonicMs()); }

    // Stops accepting connections; requests that reach the module from now
    // on get 503 and the connection is closed after each answer.
    void BeginDrain();
    // Requests handed to the module whose answer has not been sent yet.
    size_t RequestsInFlight() const { return m_in_flight.load(); }
    // Requests the module is still running.
    size_t RequestsInModule() const { return m_in_module.load(); }
    // Connections open now.
    size_t OpenConnections() const { return m_connections.Count(); }
    // Stops the connection threads and closes every connection. Only once no
    // request is in the module: stopping joins the thread that runs it.
    void Stop();

  private:
    friend struct HttpCallbacks;

    bool CreatePages();
    // Runs the module for a complete request on this connection's thread,
    // within the gate's bound, and queues its answer (503 when refused).
    bool RunHere(HttpConnection* hc);
    bool QueueModuleAnswer(HttpConnection* hc);
    bool QueueStatic(HttpConnection* hc, int status, MHD_Response* page, size_t bytes);

    HttpFrontOptions m_options;
    PFN_HTTPEXTENSIONPROC m_proc;
    WorkerGate* m_gate;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
    std::atomic<bool> m_draining{false};
    std::atomic<size_t> m_in_flight{0};
    std::atomic<size_t> m_in_module{0};
    ConnectionTable m_connections;

    // The host's own answers, built once and shared by every request.
    MHD_Response* m_bad_request = nullptr;
    MHD_Response* m_not_found = nullptr;
    MHD_Response* m_too_large = nullptr;
    MHD_Response* m_unavailable = nullptr;
    MHD_Response* m_unavailable_closing = nullptr;
    MHD_Response* m_to_mount = nullptr;
    std::string m_to_mount_page;
};

}  // namespace larkpost
