// TlsChannel: one TLS session of the client over a connected socket that its
// CMailSocket owns: the handshake, with the server's certificate and name
// checked, then every byte in both directions. The socket is non-blocking
// while the channel is up, so every wait is a bounded poll. One thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/socket_types.h"
#include "platform/windows_types.h"

struct ssl_st;
struct bio_method_st;

namespace larkpost {

class TlsClientContext;

class TlsChannel {
  public:
    TlsChannel() = default;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;
    ~TlsChannel();

    // Runs the client's handshake on `handle`. `serverName` is what the
    // certificate must be for: a dotted IPv4 address or an IPv6 literal
    // matches its IP entries, anything else its DNS names, and is sent as
    // the server name (SNI).
    // Each wait for the server lasts at most `idleMs`, the whole at most
    // `totalMs`. FALSE with kErrorCertificateUntrusted, kErrorCertificateName,
    // kErrorTlsHandshake, WSAETIMEDOUT or a socket code in the last-error
    // value and the reason in words in *reason; the channel is then unusable.
    BOOL Handshake(SOCKET handle, const TlsClientContext& context, const char* serverName,
                   DWORD idleMs, DWORD totalMs, std::string* reason);

    // Sends all `length` bytes; `moreFollows` lets the kernel hold them back
    // for the next send. FALSE with the socket's code, WSAECONNABORTED for a
    // TLS failure, or WSAETIMEDOUT when nothing could be sent for `stallMs`.
    BOOL Send(const void* data, size_t length, bool moreFollows, DWORD stallMs);

    // Waits up to `timeoutMs` until decrypted bytes can be read, or the
    // session has ended (Receive then reports how). FALSE with the poll's code.
    BOOL WaitReadable(DWORD timeoutMs, BOOL& readable);

    // Reads at most `size` decrypted bytes: the count, 0 once the server has
    // closed the session or the connection, SOCKET_ERROR with its code.
    int Receive(void* buffer, int size);

    // Tells the server the session ends (close_notify), without waiting.
    void Shutdown();

  private:
    friend struct TlsChannelBio;  // the socket calls under the session

    enum class End { Open, Closed, Failed };

    // Where a failed read or peek leaves the session: closed by the server
    // (its close_notify, or the connection's end) or failed with a code.
    End Classify(int result, DWORD* code);

    ssl_st* m_session = nullptr;
    // The socket calls under the session, shared by every channel: freed
    // once the module has unloaded and no channel is left.
    std::shared_ptr<bio_method_st> m_method;
    SOCKET m_handle = INVALID_SOCKET;
    bool m_established = false;
    bool m_moreFollows = false;  // read by the socket calls under the session
    End m_end = End::Open;
    DWORD m_endCode = 0;
};

}  // namespace larkpost
