// What a session with a mail provider's relay asks of the connection (EHLO,
// TLS from the first byte or after STARTTLS, a login), and the error numbers
// its own failures leave in the thread's last-error value. Constants and a
// plain value; any thread.
#pragma once

#include "platform/windows_types.h"

namespace larkpost {

class TlsClientContext;

// The failures of a secured session, numbered above every Windows system and
// Windows Sockets number the pages show. The page's second text says more.
constexpr DWORD kErrorNoStartTls = 20001;            // STARTTLS not offered, or refused
constexpr DWORD kErrorTlsHandshake = 20002;          // the TLS handshake failed
constexpr DWORD kErrorCertificateUntrusted = 20003;  // the chain leads to no trusted CA
constexpr DWORD kErrorCertificateName = 20004;       // the certificate is for another name
constexpr DWORD kErrorLoginRefused = 20005;          // the server refused the login
constexpr DWORD kErrorNoAuthMechanism = 20006;       // neither AUTH PLAIN nor LOGIN offered

enum class TlsMode {
    None,      // plain text throughout
    StartTls,  // plain greeting and EHLO, then STARTTLS; required, never skipped
    Implicit,  // TLS from the first byte (the submissions port, 465)
};

struct SessionOptions {
    TlsMode tls = TlsMode::None;
    // The trusted certificates and TLS settings; must be set unless tls is None.
    const TlsClientContext* trust = nullptr;
};

}  // namespace larkpost
