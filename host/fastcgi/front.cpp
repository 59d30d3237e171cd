/*
 * Drives FastCGI connections from one epoll loop and passes finished requests back to it from the
 * pool's workers. A worker runs the module, queues the connection on m_finished under the mutex
 * and writes to the eventfd; the loop then encodes the response into the connection's output and
 * flushes it. Open connections sit in a linked list that the loop walks to drain and to expire
 * them. Shutdown depends on order: join the loop, wait until no worker counts as in the module,
 * collect what was handed back, and only then close the eventfd.
 */
#include "host/fastcgi/front.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "host/fastcgi/answer.h"
#include "host/monotonic_clock.h"
#include "host/peer_address.h"
#include "platform/blocked_signals.h"

namespace larkpost {

namespace {

constexpr int kMaxEvents = 64;
constexpr int kLoopTickMs = 250;               // how late an expired connection may be cut off
constexpr size_t kReadChunkBytes = 64 * 1024;  // one recv; a record's content fits
constexpr int kListenBacklog = 128;

// Only the addresses matter: Loop compares data.ptr with them before it treats the pointer as a
// connection.
char g_listener_tag;  // epoll marks for the two descriptors that are no connection
char g_wake_tag;
BYTE g_empty_body[1] = {0};

// Looks up one header field for the module among the request's PARAMS,
// where the front server put each as HTTP_<NAME>; repeated ones are joined
// with ", ".
bool FindParamsHeader(const void* source, std::string_view variable, std::string* value) {
    // A view of its own, so walking the pairs leaves the stored PARAMS whole for the next lookup.
    std::string_view text = static_cast<const FcgiRequest*>(source)->params;
    std::string_view name;
    std::string_view pair_value;
    bool found = false;
    value->clear();
    // A malformed pair ends the walk just as the end of the text does; what was found before it
    // still counts.
    while (NextNameValuePair(&text, &name, &pair_value) == FcgiPair::kPair) {
        if (name == variable) {
            // Tests the flag, not the value's length, so an empty first field still gets its
            // separator: "" then "b" gives ", b".
            if (found) {
                value->append(", ");
            }
            value->append(pair_value);
            found = true;
        }
    }
    return found;
}

}  // namespace

FastCgiFront::FastCgiFront(const FastCgiFrontOptions& options, PFN_HTTPEXTENSIONPROC proc,
                           WorkerPool* pool)
    : m_options(options),
      m_limits{options.max_params_bytes, options.max_body_bytes, options.max_connections},
      m_proc(proc),
      m_pool(pool) {}

// Works after an explicit Stop too: the second call finds the thread flag cleared and the
// descriptors at -1.
FastCgiFront::~FastCgiFront() {
    Stop();
}

// A failure part-way leaves the descriptors already opened in their members, and Stop, at the
// latest from the destructor, closes them.
bool FastCgiFront::Start(std::string* error) {
    // Reads errno, so it has to be called before anything else can overwrite the failed call's
    // value.
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    m_listener = socket(m_options.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        return fail("cannot create a socket");
    }
    int one = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(m_listener, reinterpret_cast<const sockaddr*>(&m_options.address),
             m_options.address_length) != 0 ||
        listen(m_listener, kListenBacklog) != 0) {
        return fail("cannot listen");
    }
    // Asks the socket for its real port, since binding to port 0 lets the kernel choose one.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        m_port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) {
        return fail("cannot create the event loop");
    }
    epoll_event listen_event{EPOLLIN, {.ptr = &g_listener_tag}};
    epoll_event wake_event{EPOLLIN, {.ptr = &g_wake_tag}};
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &listen_event) != 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake_event) != 0) {
        return fail("cannot watch the socket");
    }
    m_buffer.resize(kReadChunkBytes);
    int rc = 0;
    {
        // A new thread inherits its creator's signal mask, so the block has to surround
        // pthread_create.
        const AllSignalsBlocked blocked;  // signals stay with the main thread
        rc = pthread_create(&m_thread, nullptr, &FastCgiFront::ThreadMain, this);
    }
    if (rc != 0) {
        // pthread_create returns its error code instead of setting errno, which is where fail
        // looks.
        errno = rc;
        return fail("cannot start the network thread");
    }
    m_thread_started = true;
    return true;
}

void* FastCgiFront::ThreadMain(void* self) {
    static_cast<FastCgiFront*>(self)->Loop();
    return nullptr;
}

// Called from workers as well as from the controlling thread. The eventfd adds writes up, so
// several wakes may reach the loop as one event, and the reader must take all waiting work at
// once.
void FastCgiFront::Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(m_wake, &one, sizeof one);
    (void)ignored;  // a full counter has already woken the loop
}

void FastCgiFront::BeginDrain() {
    // The exchange lets only the first call through, and before a successful Start there is no
    // loop to wake.
    if (!m_thread_started || m_draining.exchange(true)) {
        return;
    }
    Wake();
}

void FastCgiFront::Stop() {
    if (m_thread_started) {
        // Set before the wake, so that the woken loop sees it when it tests its condition.
        m_stop.store(true);
        Wake();
        pthread_join(m_thread, nullptr);
        m_thread_started = false;
        // A worker may still be finishing a request whose connection the loop
        // has closed: its hand-back wakes the loop through m_wake, so wait for
        // it before closing that, then free what it handed back.
        while (m_in_module.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // With the network thread joined, this thread may do its work. The loop closed its
        // connections on the way out, so those found here are logged as aborted and deleted, not
        // answered.
        TakeFinished();
    }
    for (int* fd : {&m_listener, &m_epoll, &m_wake}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void FastCgiFront::Loop() {
    epoll_event events[kMaxEvents];
    int64_t next_sweep = CoarseMonotonicMs() + kLoopTickMs;
    while (!m_stop.load()) {
        // A failed wait gives -1, which skips the event loop below but still lets the drain, sweep
        // and freeing steps run.
        int count = epoll_wait(m_epoll, events, kMaxEvents, kLoopTickMs);
        for (int i = 0; i < count; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &g_listener_tag) {
                Accept();
            } else if (tag == &g_wake_tag) {
                // Reading resets the counter, and must come before TakeFinished: a hand-back that
                // arrives after the read raises the counter again and brings another event, so it
                // can't be left waiting.
                uint64_t ignored;
                ssize_t n = read(m_wake, &ignored, sizeof ignored);
                (void)n;
                TakeFinished();
            } else {
                OnEvents(static_cast<FastCgiConnection*>(tag), events[i].events);
            }
        }
        if (m_draining.load() && !m_drained) {
            Drain();
        }
        int64_t now = CoarseMonotonicMs();
        if (now >= next_sweep) {
            Sweep(now);
            next_sweep = now + kLoopTickMs;
        }
        // Freed only now because a later entry in the same events array may still point to a
        // connection closed earlier in the turn; OnEvents recognises it by its fd of -1.
        for (FastCgiConnection* c : m_closed) {
            delete c;
        }
        m_closed.clear();
    }
    while (m_head != nullptr) {
        Close(m_head);
    }
    for (FastCgiConnection* c : m_closed) {
        delete c;
    }
    m_closed.clear();
}

// Takes connections until the queue is empty or accepting fails, linking each one it keeps at the
// head of the list.
void FastCgiFront::Accept() {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int fd = accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Concerns this one attempt only; other connections may still be queued behind it.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop listening for a moment rather than spin.
                epoll_event none{0, {.ptr = &g_listener_tag}};
                epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &none);
                m_accept_paused = true;
            }
            return;  // EAGAIN: all taken
        }
        if (m_open >= m_options.max_connections) {
            close(fd);  // the front server moves on to its next gateway
            continue;
        }
        auto* c = new (std::nothrow) FastCgiConnection(this, m_limits);
        if (c == nullptr) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->fd = fd;
        c->run = &FastCgiFront::RunOnWorker;
        FormatPeerAddress(reinterpret_cast<const sockaddr*>(&peer), c->peer, sizeof c->peer);
        // The LL constant makes the product 64-bit: a timeout of 60 s adds 60000 ms.
        c->deadline_ms = CoarseMonotonicMs() + m_options.idle_timeout_s * 1000LL;
        c->events = EPOLLIN;
        epoll_event event{c->events, {.ptr = c}};
        // On failure the connection is neither linked nor counted yet, so it is deleted directly
        // and not through Close.
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            delete c;
            continue;
        }
        c->next = m_head;
        if (m_head != nullptr) {
            m_head->prev = c;
        }
        m_head = c;
        ++m_open;
    }
}

void FastCgiFront::OnEvents(FastCgiConnection* c, uint32_t events) {
    if (c->fd < 0) {
        return;  // closed earlier in this turn
    }
    // epoll reports these two even when they aren't in the watched set. A peer that has only
    // finished sending shows up as EPOLLIN instead.
    if (events & (EPOLLERR | EPOLLHUP)) {
        Close(c);  // reset, or both directions gone: nothing can be written
        return;
    }
    if (events & EPOLLIN) {
        Read(c);
    }
    // The fd is tested again because Read may have closed the connection.
    if (c->fd >= 0 && (events & EPOLLOUT)) {
        Flush(c);
    }
}

// Runs on a worker thread. The input points into the connection's own request and peer text, so
// the connection has to outlive the module call even if its socket is closed meanwhile.
void FastCgiFront::RunOnWorker(WorkItem* item) {
    auto* c = static_cast<FastCgiConnection*>(item);
    // Copied out first: once c is on m_finished the network thread may delete it, so nothing after
    // the push may touch c.
    FastCgiFront* front = c->front;
    FcgiRequest& r = c->session.Request();
    RequestInput input;
    input.method = r.method.data();
    input.query = r.query.data();
    input.path_info = r.path_info.data();
    input.content_type = r.content_type.data();
    input.remote_address = r.remote_address.empty() ? c->peer : r.remote_address.c_str();
    input.body = r.body.empty() ? g_empty_body : reinterpret_cast<BYTE*>(r.body.data());
    input.body_size = r.body.size();
    input.front = "fastcgi";
    input.find_header = &FindParamsHeader;
    input.header_source = &r;
    input.metrics = front->m_options.metrics;
    input.audit = front->m_options.audit;
    RunExtensionRequest(front->m_proc, input, &c->response);
    {
        std::lock_guard lock(front->m_finished_mutex);
        front->m_finished.push_back(c);  // c belongs to the network thread again
    }
    front->Wake();
    front->m_in_module.fetch_sub(1);  // last: Stop may follow once this reaches 0
}

// Runs on the network thread, or on the stopping thread after the join. Each connection taken is
// either answered or, if its socket is gone, logged and deleted here.
void FastCgiFront::TakeFinished() {
    std::vector<FastCgiConnection*> finished;
    {
        std::lock_guard lock(m_finished_mutex);
        // The swap empties the shared list in one step, so workers aren't held up by the lock
        // while answers are encoded and written.
        finished.swap(m_finished);
    }
    for (FastCgiConnection* c : finished) {
        c->running = false;
        const ExtensionResponse& answer = c->response;
        c->status = answer.status;
        c->bytes = answer.body.size();
        c->fault = answer.fault;
        if (c->fd < 0) {
            LogRequest(c, true);  // the connection was lost while the module ran
            // No answer will be written for this request, so its count is given back here;
            // otherwise a drain would go on waiting for it.
            if (c->in_flight) {
                m_in_flight.fetch_sub(1);
            }
            delete c;
            continue;
        }
        uint16_t id = c->session.Request().id;
        // An aborted request still needs its end record, but gets no STDOUT.
        if (c->abort_requested) {
            AppendFcgiEndRequest(&c->out, id, 0, kFcgiRequestComplete);
        } else {
            AppendFcgiModuleAnswer(&c->out, id, answer);
        }
        // Only ever turns the flag on, so an earlier decision to close stands.
        c->close_after_answer =
            c->close_after_answer || answer.close_connection || m_draining.load();
        c->answering = true;
        // The deadline was 0 during the module call; setting it again lets Sweep cut off a peer
        // that doesn't read its answer.
        c->deadline_ms = CoarseMonotonicMs() + m_options.idle_timeout_s * 1000LL;
        Flush(c);
    }
}

// Carried out once, on the network thread. Connections with a request or unsent output are left
// alone here; one whose request is with the module is marked to close when TakeFinished sees
// m_draining.
void FastCgiFront::Drain() {
    m_drained = true;
    if (m_listener >= 0) {
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listener, nullptr);
        close(m_listener);
        m_listener = -1;
    }
    for (FastCgiConnection* c = m_head; c != nullptr;) {
        FastCgiConnection* next = c->next;
        if (!c->session.Active() && !c->running && c->Owed() == 0) {
            Close(c);  // idle between requests
        }
        c = next;
    }
}

// Works at tick precision. With a deadline of 10000, a sweep at 9990 passes the connection over
// and sets the next for 10240, which closes it.
void FastCgiFront::Sweep(int64_t now_ms) {
    // A drain may have closed the listener during the pause, and then there is nothing to resume.
    if (m_accept_paused && m_listener >= 0) {
        epoll_event listen_event{EPOLLIN, {.ptr = &g_listener_tag}};
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &listen_event);
        m_accept_paused = false;
    }
    for (FastCgiConnection* c = m_head; c != nullptr;) {
        FastCgiConnection* next = c->next;
        // Zero means the request is with the module, which this timeout doesn't limit.
        if (c->deadline_ms != 0 && now_ms > c->deadline_ms) {
            Close(c);  // a trickling or idle peer, or one that reads nothing we write
        }
        c = next;
    }
}

}  // namespace larkpost
