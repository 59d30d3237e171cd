#include "platform/socket_errors.h"

#include <cerrno>

#include "platform/last_error.h"

namespace larkpost {

namespace {

struct ErrnoMapping {
    int errnoValue;
    int socketError;
};

// Every errno that socket, connect, send, recv, poll and setsockopt can leave
// here, with the number a Windows Sockets caller would have seen for it.
constexpr ErrnoMapping kErrnoToSocketError[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAENOTSOCK},  // no valid handle: Windows Sockets reports "not a socket"
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},  // refused by a local rule (a firewall, a broadcast address)
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, WSAEWOULDBLOCK},
#endif
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
#if ENOTSUP != EOPNOTSUPP
    {ENOTSUP, WSAEOPNOTSUPP},
#endif
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // a send after the peer closed or reset the connection
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int SocketErrorFromErrno(int errnoValue) {
    for (const ErrnoMapping& mapping : kErrnoToSocketError) {
        if (mapping.errnoValue == errnoValue) {
            return mapping.socketError;
        }
    }
    return WSASYSCALLFAILURE;
}

void SetLastSocketError(int errnoValue) {
    WSASetLastError(SocketErrorFromErrno(errnoValue));
}

}  // namespace larkpost
