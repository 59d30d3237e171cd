/*
 * Opens, feeds, reads and closes one TCP connection to a mail server, with TLS over it once
 * started. A host and port become a list of ready addresses, tried in turn under time bounds until
 * one connect succeeds. Bytes then go straight to the socket, or through the TLS channel as soon
 * as its handshake has succeeded, so connecting must come before starting TLS. The send time-out
 * is set while connecting and stays for later sends; the receive time-out is set on demand and
 * remembered until Close.
 */
#include "smtp/mail_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "platform/ticks.h"
#include "smtp/socket_calls.h"
#include "smtp/tls_channel.h"

namespace {

using larkpost::MonotonicMs;
using larkpost::PollSocket;
using larkpost::ServerAddress;
using larkpost::SetLastSocketError;

// The address family of the socket `handle`, or -1 when it is none.
int FamilyOf(SOCKET handle) {
    int family = -1;
    socklen_t length = sizeof family;
    if (handle == INVALID_SOCKET ||
        getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0) {
        return -1;
    }
    return family;
}

// Sets how long one call of a kind may wait on `handle` (0: no bound):
// SO_SNDTIMEO for a send and the connect, SO_RCVTIMEO for a receive.
bool SetSocketWait(SOCKET handle, int option, DWORD ms) {
    timeval wait{};
    // The wait is split into whole seconds and the rest in microseconds: 2500 ms becomes 2 s and
    // 500000 us.
    wait.tv_sec = static_cast<time_t>(ms / 1000);
    wait.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(handle, SOL_SOCKET, option, &wait, sizeof wait) == 0;
}

// One connect of `handle` to `to`, given at most `waitMs` (the kernel ends a
// connect that outlasts the send wait with EINPROGRESS). FALSE with its code.
BOOL ConnectOnce(SOCKET handle, const ServerAddress& to, DWORD waitMs) {
    // Commands are single writes answered before the next one, and the data
    // stream is pushed by its last piece: nothing gains from Nagle's delay.
    const int noDelay = 1;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    SetSocketWait(handle, SO_SNDTIMEO, waitMs);
    // Taken before the connect, so that time spent before an interruption counts: with 10000 ms
    // given and a signal after 3000, 7000 remain.
    const long long deadline = MonotonicMs() + waitMs;
    if (connect(handle, reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) {
        return TRUE;
    }
    if (errno != EINTR) {
        SetLastSocketError(errno);
        return FALSE;
    }
    // An interrupted connect goes on in the background: wait for its outcome,
    // within what is left of the same wait.
    short revents = 0;
    // A wait of 0 means no bound and is passed on as -1. A deadline already past is raised to 0,
    // so that it can't be mistaken for that.
    const long long left = waitMs == 0 ? -1 : std::max(0LL, deadline - MonotonicMs());
    const int ready = PollSocket(handle, POLLOUT, left, revents);
    if (ready <= 0) {
        // Running out of time here gives the same code as a connect ended by the kernel's send
        // wait.
        SetLastSocketError(ready == 0 ? EINPROGRESS : errno);
        return FALSE;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    // A writable socket only shows that the connect has ended; SO_ERROR tells how, with 0 for
    // success.
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        SetLastSocketError(errno);
        return FALSE;
    }
    if (failure != 0) {
        SetLastSocketError(failure);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

namespace larkpost {

std::vector<ServerAddress> ResolveServer(const char* host, int port) {
    const auto networkPort = htons(static_cast<uint16_t>(port));
    std::vector<ServerAddress> found;
    ServerAddress one{};
    if (const in_addr_t dotted = inet_addr(host); dotted != INADDR_NONE) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = networkPort;
        v4.sin_addr.s_addr = dotted;
        std::memcpy(&one.address, &v4, sizeof v4);
        one.length = sizeof v4;
        found.push_back(one);
        return found;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the lookup would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) {
        return found;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // The length check keeps the copy and the port's cast below within a structure of the
        // expected family; other entries are skipped.
        const bool v4 = entry->ai_family == AF_INET && entry->ai_addrlen == sizeof(sockaddr_in);
        const bool v6 = entry->ai_family == AF_INET6 && entry->ai_addrlen == sizeof(sockaddr_in6);
        if ((!v4 && !v6) || entry->ai_addr == nullptr) {
            continue;
        }
        one = ServerAddress{};
        std::memcpy(&one.address, entry->ai_addr, entry->ai_addrlen);
        one.length = entry->ai_addrlen;
        // The lookup was given no service, so its entries carry no port; it is filled in here,
        // already in network byte order.
        if (v4) {
            reinterpret_cast<sockaddr_in*>(&one.address)->sin_port = networkPort;
        } else {
            reinterpret_cast<sockaddr_in6*>(&one.address)->sin6_port = networkPort;
        }
        found.push_back(one);
    }
    freeaddrinfo(list);
    return found;
}

}  // namespace larkpost

CMailSocket::~CMailSocket() {
    Close();
}

BOOL CMailSocket::Create() {
    Close();
    // The address isn't known yet, so IPv4 is assumed; ConnectToAny replaces the socket for an
    // IPv6 address. SOCK_CLOEXEC keeps the handle out of programs this process executes.
    Handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Handle == INVALID_SOCKET) {
        SetLastSocketError(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CMailSocket::Connect(const char* host, int port) {
    // The range is checked before ResolveServer narrows the port to 16 bits, where 65561 would
    // become 25.
    const std::vector<ServerAddress> addresses = host == nullptr || port < 0 || port > 65535
                                                     ? std::vector<ServerAddress>()
                                                     : larkpost::ResolveServer(host, port);
    if (addresses.empty()) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    return ConnectToAny(addresses);
}

BOOL CMailSocket::ConnectToAny(const std::vector<ServerAddress>& addresses) {
    if (addresses.empty()) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    long long fallbackDeadline = 0;  // set when the first attempt has failed
    for (size_t i = 0; i < addresses.size(); ++i) {
        const ServerAddress& to = addresses[i];
        DWORD waitMs = SendStallMs;
        if (i > 0) {
            const long long left = fallbackDeadline - MonotonicMs();
            if (left <= 0) {
                break;  // the code of the last address tried stays
            }
            // With both bounds at 10000 ms, a second address that fails after 4000 leaves the
            // third 6000. A SendStallMs of 0 sets no bound of its own, so only the remainder
            // counts.
            waitMs = static_cast<DWORD>(waitMs == 0 ? left : std::min<long long>(waitMs, left));
        }
        // The first address may use the socket Create made when its family
        // fits; a socket whose connect failed is never used again.
        bool ready = true;
        if (i > 0 || FamilyOf(Handle) != to.address.ss_family) {
            Close();
            Handle = socket(to.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A family this host can't open a socket for costs only this address; the loop goes on
            // to the next.
            if (Handle == INVALID_SOCKET) {
                SetLastSocketError(errno);
                ready = false;
            }
        }
        if (ready && ConnectOnce(Handle, to, waitMs)) {
            // A fallback's shortened wait would otherwise stay on the socket and cut later sends
            // short too.
            if (waitMs != SendStallMs) {
                SetSocketWait(Handle, SO_SNDTIMEO, SendStallMs);
            }
            return TRUE;
        }
        if (i == 0) {
            fallbackDeadline = MonotonicMs() + ConnectFallbackMs;
        }
    }
    return FALSE;
}

BOOL CMailSocket::SendBytes(const void* data, int length, BOOL moreFollows) {
    if (length < 0 || (data == nullptr && length > 0)) {
        WSASetLastError(length < 0 ? WSAEINVAL : WSAEFAULT);
        return FALSE;
    }
    if (Tls != nullptr) {
        return Tls->Send(data, static_cast<size_t>(length), moreFollows != FALSE, SendStallMs);
    }
    // The last piece must go without MSG_MORE, or the kernel may hold back a partly filled segment
    // for a while.
    const int flags = moreFollows ? MSG_MORE : 0;
    const char* next = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const ssize_t sent = larkpost::SendSome(Handle, next, left, flags);
        if (sent < 0) {
            // The send time-out starts anew with each call, so it limits a stall, not the whole
            // transfer. Earlier pieces may already have gone out, so a failed send can't simply be
            // repeated.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                WSASetLastError(WSAETIMEDOUT);  // the send stall bound ran out
                return FALSE;
            }
            SetLastSocketError(errno);
            return FALSE;
        }
        next += sent;
        left -= static_cast<size_t>(sent);
    }
    return TRUE;
}

int CMailSocket::Receive(void* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        // A zero count would read as the peer's close.
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (Tls != nullptr) {
        return Tls->Receive(buffer, size);
    }
    // No wait is set here: a time-out left by an earlier ReceiveWithin still applies.
    const ssize_t got = larkpost::ReceiveSome(Handle, buffer, static_cast<size_t>(size));
    if (got < 0) {
        SetLastSocketError(errno);
        return SOCKET_ERROR;
    }
    return static_cast<int>(got);
}

int CMailSocket::ReceiveWithin(void* buffer, int size, DWORD timeoutMs) {
    if (buffer == nullptr || size <= 0 || Handle == INVALID_SOCKET) {
        WSASetLastError(Handle == INVALID_SOCKET ? WSAENOTSOCK : WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (Tls != nullptr) {
        BOOL readable = FALSE;
        if (!Tls->WaitReadable(timeoutMs, readable)) {
            return SOCKET_ERROR;
        }
        // The channel reports a wait that ran out as success with nothing readable; callers expect
        // a time-out error.
        if (!readable) {
            WSASetLastError(WSAETIMEDOUT);
            return SOCKET_ERROR;
        }
        return Tls->Receive(buffer, size);
    }
    // A time-out of zero would mean none at all: wait at least a millisecond.
    timeoutMs = std::max<DWORD>(timeoutMs, 1);
    // Reads with an unchanged wait skip the system call: waits of 2000, 2000 and 10000 ms set the
    // option twice. This holds only while nothing else changes SO_RCVTIMEO on the handle.
    if (timeoutMs != ReceiveTimeoutMs) {
        if (!SetSocketWait(Handle, SO_RCVTIMEO, timeoutMs)) {
            SetLastSocketError(errno);
            return SOCKET_ERROR;
        }
        ReceiveTimeoutMs = timeoutMs;
    }
    const ssize_t got = larkpost::ReceiveSome(Handle, buffer, static_cast<size_t>(size));
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            WSASetLastError(WSAETIMEDOUT);
        } else {
            SetLastSocketError(errno);
        }
        return SOCKET_ERROR;
    }
    return static_cast<int>(got);
}

BOOL CMailSocket::IsReadable(BOOL& readable) {
    return WaitReadable(0, readable);
}

BOOL CMailSocket::WaitReadable(DWORD timeoutMs, BOOL& readable) {
    if (Handle == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    // Polling the handle could miss bytes the channel has already taken off the socket.
    if (Tls != nullptr) {
        return Tls->WaitReadable(timeoutMs, readable);
    }
    short revents = 0;
    const int ready = PollSocket(Handle, POLLIN, static_cast<long long>(timeoutMs), revents);
    if (ready < 0) {
        SetLastSocketError(errno);
        return FALSE;
    }
    // Poll counts a handle that isn't open as ready, so it must be told apart from real input.
    if (ready > 0 && (revents & POLLNVAL) != 0) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    // A hang-up or an error counts as readable: the receive then reports it.
    readable = ready > 0 ? TRUE : FALSE;
    return TRUE;
}

BOOL CMailSocket::StartTls(const larkpost::TlsClientContext& context, const char* serverName,
                           DWORD idleMs, DWORD totalMs, std::string* reason) {
    if (Handle == INVALID_SOCKET || Tls != nullptr) {
        WSASetLastError(Handle == INVALID_SOCKET ? WSAENOTSOCK : WSAEISCONN);
        *reason = "no plain connection to start TLS on";
        return FALSE;
    }
    // The channel stays local until the handshake succeeds, so a non-null Tls means a finished
    // one. After a failure Tls is still null and a send would go out as plain text, which is why
    // only Close may follow.
    auto channel = std::make_unique<larkpost::TlsChannel>();
    if (!channel->Handshake(Handle, context, serverName, idleMs, totalMs, reason)) {
        return FALSE;
    }
    Tls = std::move(channel);
    return TRUE;
}

void CMailSocket::Close() {
    // The channel ends first, while the handle it writes to is still open; once closed, the number
    // may be reused for another descriptor.
    if (Tls != nullptr) {
        Tls->Shutdown();
        Tls.reset();
    }
    if (Handle != INVALID_SOCKET) {
        close(Handle);
        Handle = INVALID_SOCKET;
    }
    // A new socket starts without a receive time-out. If the old value stayed, ReceiveWithin would
    // take it as already set and could block without end.
    ReceiveTimeoutMs = 0;
}
