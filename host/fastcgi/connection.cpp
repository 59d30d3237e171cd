// One connection's side of the FastCGI front: reading and parsing what the
// front server sends, handing whole requests on, writing answers, closing.
// Network thread only.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "host/access_log.h"
#include "host/fastcgi/answer.h"
#include "host/fastcgi/front.h"
#include "host/host_pages.h"
#include "host/monotonic_clock.h"

namespace larkpost {

namespace {

constexpr int kReadsPerEvent = 4;                // then other connections get their turn
constexpr size_t kMaxOwedBytes = 64 * 1024;      // unread replies before we stop reading the peer
constexpr size_t kKeptOutputBytes = 256 * 1024;  // larger output buffers are freed after use
constexpr int64_t kLingerMs = 2000;  // after a closing answer: time for the peer to read it

}  // namespace

void FastCgiFront::Read(FastCgiConnection* c) {
    for (int turn = 0; turn < kReadsPerEvent && c->fd >= 0 && !c->peer_closed; ++turn) {
        bool parsing = !c->ignore_input && !c->lingering;
        if (parsing && c->Owed() > kMaxOwedBytes) {
            break;  // the peer reads nothing we write: wait for it
        }
        ssize_t n = recv(c->fd, m_buffer.data(), m_buffer.size(), 0);
        if (n > 0) {
            if (parsing) {
                Feed(c, std::string_view(m_buffer.data(), static_cast<size_t>(n)));
            }
            if (static_cast<size_t>(n) < m_buffer.size()) {
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n < 0 || c->lingering || !c->session.Active() || c->session.Receiving()) {
            Close(c);  // an error, the end of a linger, or a request that can never complete
            return;
        }
        c->peer_closed = true;  // the request is whole: it is still answered
    }
    if (c->fd >= 0) {
        Flush(c);
    }
}

void FastCgiFront::Feed(FastCgiConnection* c, std::string_view input) {
    FcgiRecord record;
    while (c->fd >= 0 && !c->ignore_input) {
        FcgiRecordReader::Status status = c->reader.Next(&input, &record);
        if (status == FcgiRecordReader::Status::kNeedMore) {
            return;
        }
        if (status == FcgiRecordReader::Status::kBadVersion) {
            Close(c);
            return;
        }
        FcgiEvent event = c->session.Handle(record);
        std::string& owed = c->session.Output();
        if (!owed.empty()) {
            c->out.append(owed);
            owed.clear();
        }
        switch (event) {
            case FcgiEvent::kNone:
                break;
            case FcgiEvent::kBegun:
                c->started_us = MonotonicUs();
                c->status = 0;
                c->bytes = 0;
                c->fault = nullptr;
                c->abort_requested = false;
                break;
            case FcgiEvent::kReady:
                Dispatch(c);
                break;
            case FcgiEvent::kRefused:
                c->ignore_input = true;
                Refuse(c, c->session.RefusalStatus(), true);
                break;
            case FcgiEvent::kAborted:
                if (c->running) {
                    c->abort_requested = true;
                }
                break;
            case FcgiEvent::kProtocolError:
                Close(c);
                return;
        }
    }
}

void FastCgiFront::Dispatch(FastCgiConnection* c) {
    c->deadline_ms = 0;  // complete: from here on the request is ours, not the peer's
    c->in_flight = true;
    m_in_flight.fetch_add(1);
    if (m_draining.load()) {
        Refuse(c, 503, true);
        return;
    }
    c->running = true;
    m_in_module.fetch_add(1);
    if (!m_pool->Submit(c)) {
        c->running = false;
        m_in_module.fetch_sub(1);
        if (m_options.metrics != nullptr) {
            m_options.metrics->CountQueueFull(FrontKind::kFastCgi);
        }
        Refuse(c, 503, false);
    }
}

void FastCgiFront::Refuse(FastCgiConnection* c, int status, bool closing) {
    AppendFcgiHostAnswer(&c->out, c->session.Request().id, status);
    c->status = status;
    c->bytes = HostPageFor(status).size();
    c->answering = true;
    c->close_after_answer = c->close_after_answer || closing;
    c->deadline_ms = CoarseMonotonicMs() + m_options.idle_timeout_s * 1000LL;
}

void FastCgiFront::Flush(FastCgiConnection* c) {
    while (c->Owed() > 0) {
        ssize_t n = send(c->fd, c->out.data() + c->out_sent, c->Owed(), MSG_NOSIGNAL);
        if (n > 0) {
            c->out_sent += static_cast<size_t>(n);
            // A peer reading its answer keeps the connection while it makes
            // progress; replies to management records, or to a refused
            // BEGIN_REQUEST, while a request arrives or none is active buy
            // no time, or such records could hold the connection for ever.
            if (c->answering && c->deadline_ms != 0 && !c->lingering) {
                c->deadline_ms = CoarseMonotonicMs() + m_options.idle_timeout_s * 1000LL;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        Close(c);
        return;
    }
    if (c->Owed() == 0) {
        c->out_sent = 0;
        if (c->out.capacity() > kKeptOutputBytes) {
            std::string().swap(c->out);
        } else {
            c->out.clear();
        }
        if (c->answering) {
            AnswerWritten(c);
            if (c->fd < 0 || c->lingering) {
                return;
            }
        }
    }
    Watch(c);
}

void FastCgiFront::AnswerWritten(FastCgiConnection* c) {
    c->answering = false;
    LogRequest(c, c->abort_requested);  // aborted: only END_REQUEST went out
    if (c->in_flight) {
        c->in_flight = false;
        m_in_flight.fetch_sub(1);
    }
    bool keep = c->session.Request().keep_conn;
    c->session.EndRequest();
    c->abort_requested = false;
    if (c->peer_closed) {
        Close(c);
    } else if (!keep || c->close_after_answer || m_draining.load()) {
        Linger(c);
    } else {
        c->deadline_ms = CoarseMonotonicMs() + m_options.idle_timeout_s * 1000LL;
    }
}

void FastCgiFront::Linger(FastCgiConnection* c) {
    // Closing with unread input would reset the connection, and the reset can
    // destroy the answer before the peer reads it: shut our side, drain theirs.
    shutdown(c->fd, SHUT_WR);
    c->lingering = true;
    c->deadline_ms = CoarseMonotonicMs() + kLingerMs;
    Watch(c);
}

void FastCgiFront::Watch(FastCgiConnection* c) {
    uint32_t wanted = 0;
    if (!c->peer_closed && (c->ignore_input || c->lingering || c->Owed() <= kMaxOwedBytes)) {
        wanted |= EPOLLIN;
    }
    if (c->Owed() > 0) {
        wanted |= EPOLLOUT;
    }
    if (wanted != c->events) {
        epoll_event event{wanted, {.ptr = c}};
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, c->fd, &event);
        c->events = wanted;
    }
}

void FastCgiFront::Close(FastCgiConnection* c) {
    if (c->fd < 0) {
        return;
    }
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
    Forget(c);
    if (c->running) {
        return;  // the worker still holds it; TakeFinished frees it
    }
    if (c->answering) {
        LogRequest(c, true);
    }
    if (c->in_flight) {
        c->in_flight = false;
        m_in_flight.fetch_sub(1);
    }
    m_closed.push_back(c);
}

void FastCgiFront::Forget(FastCgiConnection* c) {
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else if (m_head == c) {
        m_head = c->next;
    }
    if (c->next != nullptr) {
        c->next->prev = c->prev;
    }
    c->prev = c->next = nullptr;
    --m_open;
}

void FastCgiFront::LogRequest(FastCgiConnection* c, bool aborted) {
    if (m_options.metrics != nullptr) {
        m_options.metrics->CountRequest(FrontKind::kFastCgi, c->status);
    }
    if (!m_options.access_log) {
        return;
    }
    const FcgiRequest& r = c->session.Request();
    AccessRecord record;
    record.client = r.remote_address.empty() ? std::string_view(c->peer) : r.remote_address;
    record.method = r.method;
    record.path = r.path;
    record.status = c->status;
    record.bytes = c->bytes;
    record.duration_us = MonotonicUs() - c->started_us;
    record.fault = c->fault;
    record.aborted = aborted;
    WriteAccessLine(record);
}

}  // namespace larkpost
