/*
 * Loops around poll, send and recv repeat a call only when it fails with EINTR; any other outcome,
 * EAGAIN included, goes straight back to the caller.
 */
#include "smtp/socket_calls.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/ticks.h"

namespace larkpost {

int PollSocket(SOCKET handle, short events, long long timeoutMs, short& revents) {
    const long long deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        pollfd entry{handle, events, 0};
        // Clamped at 0 because poll takes a negative timeout as no limit: with 500 ms and a signal
        // after 200, the next poll gets 300.
        const long long left = timeoutMs < 0 ? -1 : std::max(0LL, deadline - MonotonicMs());
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        revents = entry.revents;
        return ready;
    }
}

ssize_t SendSome(SOCKET handle, const void* data, size_t length, int flags) {
    for (;;) {
        const ssize_t sent = send(handle, data, length, flags | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) {
            return sent;
        }
    }
}

ssize_t ReceiveSome(SOCKET handle, void* buffer, size_t size) {
    for (;;) {
        const ssize_t got = recv(handle, buffer, size, 0);
        // 0 is the peer's orderly end of stream, so errno counts only below it.
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

void AcknowledgePromptly(SOCKET handle) {
    const int on = 1;
    // A failure may still overwrite errno.
    setsockopt(handle, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace larkpost
