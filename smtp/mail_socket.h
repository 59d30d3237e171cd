// CMailSocket: owns one blocking TCP stream socket over IPv4 or IPv6, and the
// TLS channel over it once one is started; finds the mail server's addresses.
// All network input and output of the SMTP client passes through it, through
// the channel while it is up; every failure leaves its Windows Sockets number
// in the thread's last-error value. One thread per object.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/socket_types.h"
#include "platform/windows_types.h"
#include "smtp/tls_channel.h"

namespace larkpost {

// Longest a send may make no progress: a peer that stops reading cannot hold
// the request's thread for ever. It bounds each connect too.
constexpr DWORD kSendStallMs = 10000;

// Longest all the addresses after a name's first may take together, from the
// moment the first failed: a name with many dead addresses holds the thread
// at most this much longer than one connect does.
constexpr DWORD kConnectFallbackMs = 10000;

// One address of a mail server, its port set, ready for connect.
struct ServerAddress {
    sockaddr_storage address;
    socklen_t length;
};

// The addresses to try for `host` at `port`, in order: dotted IPv4 text as
// the address conversion reads it, alone; else every IPv4 and IPv6 address a
// lookup of both families gives (an IPv6 literal is its own), in the
// resolver's order (RFC 6724's sorting). Empty when the name can't be
// resolved. Any thread.
std::vector<ServerAddress> ResolveServer(const char* host, int port);

}  // namespace larkpost

class CMailSocket {
  public:
    CMailSocket() = default;
    CMailSocket(const CMailSocket&) = delete;
    CMailSocket& operator=(const CMailSocket&) = delete;
    ~CMailSocket();

    // Makes a new TCP socket (closing any handle still held) and stores it in
    // Handle. FALSE when none could be made; Handle is then INVALID_SOCKET.
    BOOL Create();

    // Connects to `host` at `port`: dotted IPv4 text is used as it is; an
    // IPv6 literal or a name is looked up for both families, and its addresses
    // are tried in the resolver's order until one answers, each connect within
    // SendStallMs, those after the first within ConnectFallbackMs together
    // (a socket of the address's family replaces the one Create made when
    // needed). FALSE with WSAEINVAL when the name can't be resolved (no
    // connect is tried), or with the code of the last address tried (a
    // connect that runs out of time: WSAEINPROGRESS); its unconnected socket
    // stays held until Close.
    BOOL Connect(const char* host, int port);

    // Connect's trials over `addresses`, in order, with the same bounds and
    // result; FALSE with WSAEINVAL when the list is empty.
    BOOL ConnectToAny(const std::vector<larkpost::ServerAddress>& addresses);

    // Sends all `length` bytes, going on after partial sends and interrupted
    // calls; never raises SIGPIPE. `moreFollows` lets the kernel hold the bytes
    // back for the next send. FALSE with the failed send's code, or with
    // WSAETIMEDOUT when the peer took nothing for SendStallMs.
    BOOL SendBytes(const void* data, int length, BOOL moreFollows = FALSE);

    // One receive of at most `size` bytes: the count received, 0 once the peer
    // has closed its side, SOCKET_ERROR with its code otherwise.
    int Receive(void* buffer, int size);

    // Waits up to `timeoutMs` for bytes and receives at most `size` of them:
    // the count, 0 once the peer has closed its side, SOCKET_ERROR with
    // WSAETIMEDOUT when nothing came in time or with the receive's code.
    // Without TLS this is one blocking receive under the socket's receive
    // time-out, so bytes already waiting cost no poll; with TLS a wait for
    // decrypted bytes, then the read.
    int ReceiveWithin(void* buffer, int size, DWORD timeoutMs);

    // Whether a receive would not block (data, the peer's close or an error),
    // without waiting. FALSE with the poll's code; `readable` then untouched.
    BOOL IsReadable(BOOL& readable);

    // As IsReadable, but waits up to `timeoutMs` for the socket to become readable.
    BOOL WaitReadable(DWORD timeoutMs, BOOL& readable);

    // Starts TLS on the connected socket: the handshake with the server's
    // certificate checked against `context` and `serverName` (see
    // TlsChannel::Handshake), each wait at most `idleMs`, the whole at most
    // `totalMs`. From then on every send and receive goes through the
    // channel. FALSE with the channel's code and *reason; the socket is then
    // fit only for Close.
    BOOL StartTls(const larkpost::TlsClientContext& context, const char* serverName, DWORD idleMs,
                  DWORD totalMs, std::string* reason);

    // Whether a TLS channel carries the bytes.
    BOOL IsTlsActive() const { return Tls != nullptr; }

    // Ends the TLS channel, if any (telling the server, without waiting),
    // and releases the handle; a second Close does nothing.
    void Close();

    SOCKET Handle = INVALID_SOCKET;              // owned; INVALID_SOCKET while none is held
    DWORD SendStallMs = larkpost::kSendStallMs;  // applied by Connect
    DWORD ConnectFallbackMs = larkpost::kConnectFallbackMs;  // applied by Connect too
    std::unique_ptr<larkpost::TlsChannel> Tls;               // owned; null until StartTls succeeded

  private:
    DWORD ReceiveTimeoutMs = 0;  // the receive time-out set on Handle; 0: none yet
};
