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

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/socket_calls.h"
#include "smtp/tls_channel.h"

namespace {

using larkpost::PollSocket;
using larkpost::SetLastSocketError;

// The IPv4 address of `host`: dotted text as the address conversion reads it,
// else the first IPv4 address a thread-safe lookup gives. False when neither.
bool ResolveIPv4(const char* host, in_addr& address) {
    address.s_addr = inet_addr(host);
    if (address.s_addr != INADDR_NONE) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool resolved = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            resolved = true;
            break;
        }
    }
    freeaddrinfo(found);
    return resolved;
}

}  // namespace

CMailSocket::~CMailSocket() {
    Close();
}

BOOL CMailSocket::Create() {
    Close();
    Handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Handle == INVALID_SOCKET) {
        SetLastSocketError(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CMailSocket::Connect(const char* host, int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (host == nullptr || port < 0 || port > 65535 || !ResolveIPv4(host, address.sin_addr)) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }
    // Commands are single writes answered before the next one, and the data
    // stream is pushed by its last piece: nothing gains from Nagle's delay.
    const int noDelay = 1;
    setsockopt(Handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    timeval stall{};
    stall.tv_sec = static_cast<time_t>(SendStallMs / 1000);
    stall.tv_usec = static_cast<suseconds_t>((SendStallMs % 1000) * 1000);
    setsockopt(Handle, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);

    if (connect(Handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return TRUE;
    }
    if (errno != EINTR) {
        SetLastSocketError(errno);
        return FALSE;
    }
    // An interrupted connect goes on in the background: wait for its outcome.
    short revents = 0;
    if (PollSocket(Handle, POLLOUT, -1, revents) < 0) {
        SetLastSocketError(errno);
        return FALSE;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) {
        SetLastSocketError(errno);
        return FALSE;
    }
    if (failure != 0) {
        SetLastSocketError(failure);
        return FALSE;
    }
    return TRUE;
}

BOOL CMailSocket::SendBytes(const void* data, int length, BOOL moreFollows) {
    if (length < 0 || (data == nullptr && length > 0)) {
        WSASetLastError(length < 0 ? WSAEINVAL : WSAEFAULT);
        return FALSE;
    }
    if (Tls != nullptr) {
        return Tls->Send(data, static_cast<size_t>(length), moreFollows != FALSE, SendStallMs);
    }
    const int flags = moreFollows ? MSG_MORE : 0;
    const char* next = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        const ssize_t sent = larkpost::SendSome(Handle, next, left, flags);
        if (sent < 0) {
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
        if (!readable) {
            WSASetLastError(WSAETIMEDOUT);
            return SOCKET_ERROR;
        }
        return Tls->Receive(buffer, size);
    }
    // A time-out of zero would mean none at all: wait at least a millisecond.
    timeoutMs = std::max<DWORD>(timeoutMs, 1);
    if (timeoutMs != ReceiveTimeoutMs) {
        timeval limit{};
        limit.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        limit.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
        if (setsockopt(Handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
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
    if (Tls != nullptr) {
        return Tls->WaitReadable(timeoutMs, readable);
    }
    short revents = 0;
    const int ready = PollSocket(Handle, POLLIN, static_cast<long long>(timeoutMs), revents);
    if (ready < 0) {
        SetLastSocketError(errno);
        return FALSE;
    }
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
    auto channel = std::make_unique<larkpost::TlsChannel>();
    if (!channel->Handshake(Handle, context, serverName, idleMs, totalMs, reason)) {
        return FALSE;
    }
    Tls = std::move(channel);
    return TRUE;
}

void CMailSocket::Close() {
    if (Tls != nullptr) {
        Tls->Shutdown();
        Tls.reset();
    }
    if (Handle != INVALID_SOCKET) {
        close(Handle);
        Handle = INVALID_SOCKET;
    }
    ReceiveTimeoutMs = 0;
}
