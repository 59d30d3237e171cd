// One FastCGI connection from a front server: its socket, record reader,
// session and the bytes owed to the peer. Owned by the front's network
// thread; while its request is in the module (`running`), the worker owns
// the request's fields and `response`, and the network thread touches only
// the socket, the reader and the session's output.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "host/extension_request.h"
#include "host/fastcgi/records.h"
#include "host/fastcgi/session.h"
#include "host/worker_pool.h"

namespace larkpost {

class FastCgiFront;

struct FastCgiConnection : WorkItem {
    FastCgiConnection(FastCgiFront* owner, const FcgiLimits& limits)
        : front(owner), session(limits) {}
    FastCgiConnection(const FastCgiConnection&) = delete;
    FastCgiConnection& operator=(const FastCgiConnection&) = delete;

    FastCgiFront* front;
    int fd = -1;  // -1 once closed (it may still wait for its worker)
    char peer[INET6_ADDRSTRLEN] = "-";
    FcgiRecordReader reader;
    FcgiSession session;
    std::string out;  // records not yet written
    size_t out_sent = 0;
    uint32_t events = 0;      // what epoll watches now
    int64_t deadline_ms = 0;  // monotonic; 0 while the request is with the module

    bool running = false;          // in the worker pool
    bool abort_requested = false;  // ABORT_REQUEST came while running: drop the answer
    bool answering = false;        // the active request's answer is in `out`
    bool in_flight = false;        // counted among the requests a drain waits for
    bool close_after_answer = false;
    bool peer_closed = false;   // the peer has sent all it will send
    bool ignore_input = false;  // the request was refused: what follows is read and dropped
    bool lingering = false;     // answered and half-closed: dropping input until the peer closes

    // For the access log.
    int64_t started_us = 0;
    int status = 0;
    size_t bytes = 0;
    const char* fault = nullptr;

    ExtensionResponse response;
    FastCgiConnection* prev = nullptr;
    FastCgiConnection* next = nullptr;

    size_t Owed() const { return out.size() - out_sent; }
};

}  // namespace larkpost
