#include "smtp/tls_channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "platform/ticks.h"
#include "smtp/secure_session.h"
#include "smtp/socket_calls.h"
#include "smtp/tls_context.h"

namespace larkpost {

namespace {

// The poll events the session waits for after `error`, or 0 when it does not wait.
short EventsFor(int error) {
    return error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
}

// A dotted IPv4 address or an IPv6 literal, as the certificate check reads them.
bool IsAddressLiteral(const char* text) {
    in6_addr address;
    return inet_pton(AF_INET, text, &address) == 1 || inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

// OpenSSL reads and writes the socket through these calls rather than its own
// socket BIO: sends must never raise SIGPIPE, and the data stream's pieces
// travel with MSG_MORE as they do without TLS.
struct TlsChannelBio {
    static TlsChannel* ChannelOf(BIO* bio) { return static_cast<TlsChannel*>(BIO_get_data(bio)); }

    static int Write(BIO* bio, const char* data, int length) {
        BIO_clear_retry_flags(bio);
        TlsChannel* channel = ChannelOf(bio);
        const ssize_t sent = SendSome(channel->m_handle, data, static_cast<size_t>(length),
                                      channel->m_moreFollows ? MSG_MORE : 0);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            BIO_set_retry_write(bio);
        }
        return static_cast<int>(sent);
    }

    static int Read(BIO* bio, char* buffer, int size) {
        BIO_clear_retry_flags(bio);
        const ssize_t got =
            ReceiveSome(ChannelOf(bio)->m_handle, buffer, static_cast<size_t>(size));
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            BIO_set_retry_read(bio);
        }
        return static_cast<int>(got);
    }

    static long Control(BIO*, int command, long, void*) {
        return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
    }

    // Made once, on first use. The module's share goes when it unloads,
    // each channel holds another, so that sessions kept until the module's
    // last moments can still say QUIT through it.
    static std::shared_ptr<BIO_METHOD> Method() {
        static const std::shared_ptr<BIO_METHOD> method = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "larkpost socket");
            if (made != nullptr) {
                BIO_meth_set_write(made, Write);
                BIO_meth_set_read(made, Read);
                BIO_meth_set_ctrl(made, Control);
            }
            return std::shared_ptr<BIO_METHOD>(made, BIO_meth_free);
        }();
        return method;
    }
};

TlsChannel::~TlsChannel() {
    SSL_free(m_session);  // frees the BIO with it
}

BOOL TlsChannel::Handshake(SOCKET handle, const TlsClientContext& context, const char* serverName,
                           DWORD idleMs, DWORD totalMs, std::string* reason) {
    ERR_clear_error();
    m_handle = handle;
    m_method = TlsChannelBio::Method();
    m_session = m_method != nullptr ? SSL_new(context.Handle()) : nullptr;
    BIO* bio = m_session != nullptr ? BIO_new(m_method.get()) : nullptr;
    const int flags = fcntl(handle, F_GETFL);
    if (bio == nullptr || flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        BIO_free(bio);
        *reason = TakeTlsErrors("cannot start a TLS session");
        SetLastError(kErrorTlsHandshake);
        return FALSE;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(m_session, bio, bio);

    // The name the certificate must carry: an IP entry for an address literal
    // (never sent as SNI, which names hosts only), else a DNS entry.
    const bool nameSet =
        IsAddressLiteral(serverName)
            ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_session), serverName) == 1
            : SSL_set_tlsext_host_name(m_session, serverName) == 1 &&
                  SSL_set1_host(m_session, serverName) == 1;
    if (!nameSet) {
        *reason = TakeTlsErrors("cannot set the server's name for the TLS session");
        SetLastError(kErrorTlsHandshake);
        return FALSE;
    }
    SSL_set_hostflags(m_session, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    const long long start = MonotonicMs();
    for (;;) {
        ERR_clear_error();
        const int result = SSL_connect(m_session);
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(m_session, result);
        const short events = EventsFor(error);
        if (events != 0) {
            const long long spent = MonotonicMs() - start;
            const long long wait =
                std::min<long long>(idleMs, static_cast<long long>(totalMs) - spent);
            short revents = 0;
            const int ready = wait > 0 ? PollSocket(handle, events, wait, revents) : 0;
            if (ready > 0) {
                continue;
            }
            if (ready < 0) {
                SetLastSocketError(errno);
                *reason = "the connection failed during the TLS handshake";
                return FALSE;
            }
            SetLastError(WSAETIMEDOUT);
            *reason = "the server did not go on with the TLS handshake in time";
            return FALSE;
        }
        const long verify = SSL_get_verify_result(m_session);
        if (verify != X509_V_OK) {
            const bool name =
                verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
            SetLastError(name ? kErrorCertificateName : kErrorCertificateUntrusted);
            *reason = (name ? "the server's certificate is not for " + std::string(serverName)
                            : std::string("the server's certificate is not trusted")) +
                      " (" + X509_verify_cert_error_string(verify) + ")";
            ERR_clear_error();
            return FALSE;
        }
        SetLastError(kErrorTlsHandshake);
        *reason = error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                      ? std::string("the server ended the connection during the TLS handshake")
                      : "TLS handshake failed: " + TakeTlsErrors("no reason given");
        ERR_clear_error();
        return FALSE;
    }
    // VERIFY_PEER makes a bad certificate end the handshake; a session with
    // no certificate at all (an anonymous suite) is refused all the same.
    if (SSL_get_verify_result(m_session) != X509_V_OK ||
        SSL_get0_peer_certificate(m_session) == nullptr) {
        SetLastError(kErrorCertificateUntrusted);
        *reason = "the server showed no certificate";
        return FALSE;
    }
    m_established = true;
    return TRUE;
}

BOOL TlsChannel::Send(const void* data, size_t length, bool moreFollows, DWORD stallMs) {
    const char* next = static_cast<const char*>(data);
    m_moreFollows = moreFollows;
    while (length > 0) {
        ERR_clear_error();
        size_t written = 0;
        // Without partial writes, success means every byte was taken; a
        // retry after a wait repeats the same arguments, as OpenSSL requires.
        const int result = SSL_write_ex(m_session, next, length, &written);
        if (result == 1) {
            next += written;
            length -= written;
            continue;
        }
        const int error = SSL_get_error(m_session, result);
        if (const short events = EventsFor(error); events != 0) {
            short revents = 0;
            const int ready = PollSocket(m_handle, events, stallMs, revents);
            if (ready > 0) {
                continue;
            }
            m_moreFollows = false;
            if (ready < 0) {
                SetLastSocketError(errno);
            } else {
                WSASetLastError(WSAETIMEDOUT);  // the server took nothing for stallMs
            }
            return FALSE;
        }
        m_moreFollows = false;
        if (error == SSL_ERROR_SYSCALL && errno != 0) {
            SetLastSocketError(errno);
        } else {
            WSASetLastError(error == SSL_ERROR_SYSCALL ? WSAECONNRESET : WSAECONNABORTED);
        }
        ERR_clear_error();
        return FALSE;
    }
    m_moreFollows = false;
    return TRUE;
}

TlsChannel::End TlsChannel::Classify(int result, DWORD* code) {
    const int savedErrno = errno;
    const int error = SSL_get_error(m_session, result);
    const unsigned long first = ERR_peek_error();
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN ||
        (error == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (error == SSL_ERROR_SYSCALL && savedErrno == 0)) {
        return End::Closed;
    }
    *code = error == SSL_ERROR_SYSCALL ? static_cast<DWORD>(SocketErrorFromErrno(savedErrno))
                                       : static_cast<DWORD>(WSAECONNABORTED);
    return End::Failed;
}

BOOL TlsChannel::WaitReadable(DWORD timeoutMs, BOOL& readable) {
    const long long deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        if (m_end != End::Open || SSL_pending(m_session) > 0) {
            readable = TRUE;
            return TRUE;
        }
        // A peek reads and decrypts what has arrived: records that carry no
        // data (a session ticket, say) are taken without blocking on them.
        ERR_clear_error();
        char first = 0;
        size_t got = 0;
        const int result = SSL_peek_ex(m_session, &first, 1, &got);
        if (result == 1) {
            readable = TRUE;
            return TRUE;
        }
        const int error = SSL_get_error(m_session, result);
        const short events = EventsFor(error);
        if (events == 0) {
            m_end = Classify(result, &m_endCode);
            readable = TRUE;
            return TRUE;
        }
        ERR_clear_error();
        // A server's session tickets arrive after the handshake and ask for
        // no answer, so the kernel would hold back their acknowledgement,
        // and a server with Nagle's algorithm would hold its next reply until
        // it came: 40 ms on every EHLO after STARTTLS. Acknowledge at once.
        AcknowledgePromptly(m_handle);
        short revents = 0;
        const long long left = std::max(0LL, deadline - MonotonicMs());
        const int ready = PollSocket(m_handle, events, left, revents);
        if (ready < 0) {
            SetLastSocketError(errno);
            return FALSE;
        }
        if (ready == 0 || MonotonicMs() >= deadline) {
            readable = FALSE;
            return TRUE;
        }
    }
}

int TlsChannel::Receive(void* buffer, int size) {
    if (m_end == End::Open) {
        ERR_clear_error();
        size_t got = 0;
        const int result = SSL_read_ex(m_session, buffer, static_cast<size_t>(size), &got);
        if (result == 1) {
            return static_cast<int>(got);
        }
        if (EventsFor(SSL_get_error(m_session, result)) != 0) {
            ERR_clear_error();
            WSASetLastError(WSAEWOULDBLOCK);  // called without WaitReadable first
            return SOCKET_ERROR;
        }
        m_end = Classify(result, &m_endCode);
    }
    if (m_end == End::Closed) {
        return 0;
    }
    WSASetLastError(static_cast<int>(m_endCode));
    return SOCKET_ERROR;
}

void TlsChannel::Shutdown() {
    if (m_established && m_end == End::Open) {
        ERR_clear_error();
        SSL_shutdown(m_session);  // one try: close_notify goes out if the socket takes it
        ERR_clear_error();
    }
}

}  // namespace larkpost
