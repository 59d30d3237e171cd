// The FastCGI front for a front server (nginx fastcgi_pass, Apache
// mod_proxy_fcgi): one network thread on epoll with non-blocking sockets
// reads whole requests, runs each on the shared worker pool through the same
// request adapter as the HTTP front, and writes the answer back. A request
// reaches the module only once it is complete, so a slow sender holds no
// worker. Start, drain and stop from one thread.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/audit_log.h"
#include "host/fastcgi/connection.h"
#include "host/fastcgi/session.h"
#include "host/front_limits.h"
#include "host/metrics.h"
#include "host/worker_pool.h"
#include "platform/isapi.h"

namespace larkpost {

// The same limits as the HTTP front; HostOptions copies them from there.
struct FastCgiFrontOptions {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    size_t max_body_bytes = kDefaultMaxBodyBytes;
    size_t max_params_bytes = kDefaultMaxHeaderBytes;
    unsigned max_connections = kDefaultMaxConnections;
    unsigned idle_timeout_s = kDefaultIdleTimeoutS;
    bool access_log = true;
    HostMetrics* metrics = nullptr;  // counts requests and Sends when set
    AuditLog* audit = nullptr;       // writes a line per Send when set
};

class FastCgiFront {
  public:
    FastCgiFront(const FastCgiFrontOptions& options, PFN_HTTPEXTENSIONPROC proc, WorkerPool* pool);
    ~FastCgiFront();
    FastCgiFront(const FastCgiFront&) = delete;
    FastCgiFront& operator=(const FastCgiFront&) = delete;

    // Binds, listens and starts the network thread. False with `error` set
    // when the address can't be bound or the thread can't start.
    bool Start(std::string* error);
    uint16_t Port() const { return m_port; }

    // Stops accepting connections and closes idle ones; a request that
    // completes from now on gets 503, and every connection closes after its
    // answer. Requests already with the module are answered normally.
    void BeginDrain();
    // Requests handed on to be answered whose answer is not written yet.
    size_t RequestsInFlight() const { return m_in_flight.load(); }
    // Requests the module is still running.
    size_t RequestsInModule() const { return m_in_module.load(); }
    // Connections open now; any thread.
    size_t OpenConnections() const { return m_open.load(std::memory_order_relaxed); }
    // Ends the network thread and closes every connection, after waiting for
    // the requests still in the module (the host stops only once there are
    // none, since a module that never returns would hold this for ever).
    void Stop();

  private:
    static void* ThreadMain(void* self);
    static void RunOnWorker(WorkItem* item);
    void Loop();
    void Accept();
    void OnEvents(FastCgiConnection* c, uint32_t events);
    void Read(FastCgiConnection* c);
    void Feed(FastCgiConnection* c, std::string_view input);
    void Dispatch(FastCgiConnection* c);
    void Refuse(FastCgiConnection* c, int status, bool closing);
    void TakeFinished();
    void Flush(FastCgiConnection* c);
    void AnswerWritten(FastCgiConnection* c);
    void Linger(FastCgiConnection* c);
    void Watch(FastCgiConnection* c);
    void Close(FastCgiConnection* c);
    void Forget(FastCgiConnection* c);
    void Drain();
    void Sweep(int64_t now_ms);
    void LogRequest(FastCgiConnection* c, bool aborted);
    void Wake();

    const FastCgiFrontOptions m_options;
    const FcgiLimits m_limits;
    PFN_HTTPEXTENSIONPROC m_proc;
    WorkerPool* m_pool;
    int m_listener = -1;
    int m_epoll = -1;
    int m_wake = -1;  // eventfd: finished requests, drain and stop
    uint16_t m_port = 0;
    bool m_thread_started = false;
    pthread_t m_thread{};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_draining{false};
    bool m_drained = false;        // network thread: the drain has been carried out
    bool m_accept_paused = false;  // out of descriptors: retried at the next sweep
    std::atomic<size_t> m_in_flight{0};
    std::atomic<size_t> m_in_module{0};

    // Network thread only.
    FastCgiConnection* m_head = nullptr;
    std::atomic<unsigned> m_open{0};           // written by the network thread only
    std::vector<FastCgiConnection*> m_closed;  // freed at the end of each loop turn
    std::vector<char> m_buffer;                // what one recv brings

    std::mutex m_finished_mutex;  // workers hand requests back here
    std::vector<FastCgiConnection*> m_finished;
};

}  // namespace larkpost
