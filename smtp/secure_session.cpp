// Opening a session with a relay that asks for more than HELO: EHLO and its
// extension list, TLS after STARTTLS or from the first byte, with no way back
// to plain text once TLS was asked for.
#include "smtp/secure_session.h"

#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_client.h"
#include "smtp/tls_context.h"

namespace {

constexpr char kLineEnd[] = "\r\n";
constexpr char kStartTls[] = "STARTTLS\r\n";

}  // namespace

BOOL CMailClient::SendExtendedHello() {
    Extensions = {};
    ExtendedHelloTried = TRUE;
    const CString ehlo = CString("EHLO ") + HelloName() + "\r\n";
    if (!Socket.SendBytes(ehlo.GetString(), ehlo.GetLength())) {
        return FALSE;
    }
    // ExpectReply's reading, keeping the reply's text for its extension list.
    char first[larkpost::kFirstReplyBufferSize];
    char* overflow = nullptr;
    const BOOL result =
        ReadReply(first, sizeof first, kLineEnd, 250, &overflow, larkpost::kReplyBufferGrowth);
    if (result) {
        const char* text = overflow != nullptr ? overflow : first;
        Extensions = larkpost::EhloExtensions::Parse(std::string_view(text, std::strlen(text)));
    }
    delete[] overflow;
    return result;
}

BOOL CMailClient::StartImplicitTls(const larkpost::TlsClientContext& trust,
                                   const char* serverName) {
    std::string reason;
    if (!Socket.StartTls(trust, serverName, Timeout, larkpost::kMaxReplyMs, &reason)) {
        LastCommandResponse = CString(reason.c_str());
        return FALSE;
    }
    return TRUE;
}

BOOL CMailClient::StartTls(const larkpost::TlsClientContext& trust, const char* serverName) {
    if (!Extensions.Has("STARTTLS")) {
        LastCommandResponse = "the server's EHLO reply does not offer STARTTLS";
        SetLastError(larkpost::kErrorNoStartTls);
        return FALSE;
    }
    if (!Socket.SendBytes(kStartTls, sizeof kStartTls - 1)) {
        return FALSE;
    }
    if (!ExpectReply(220)) {
        if (GetLastError() == static_cast<DWORD>(WSAEPROTONOSUPPORT)) {
            SetLastError(larkpost::kErrorNoStartTls);  // refused: its reply is the text
        }
        return FALSE;
    }
    // Whatever came after the 220 arrived in plain text and must not be read
    // as if the TLS session had brought it.
    if (PendingInput.Size() != 0) {
        LastCommandResponse = "the server sent more after its reply to STARTTLS";
        SetLastError(larkpost::kErrorTlsHandshake);
        return FALSE;
    }
    Extensions = {};
    return StartImplicitTls(trust, serverName);
}

void CMailClient::Abandon() {
    Socket.Close();
    Connected = FALSE;
    PendingInput.Clear();
    Extensions = {};
}

BOOL CMailClient::EndFailedOpening(bool tlsFailed) {
    const DWORD code = GetLastError();
    const CString text = LastCommandResponse;
    if (tlsFailed) {
        Abandon();
    } else {
        Disconnect();
    }
    SetLastError(code);
    LastCommandResponse = text;
    return FALSE;
}

BOOL CMailClient::Connect(const char* server, int port, const larkpost::SessionOptions& options) {
    const bool tls = options.tls != larkpost::TlsMode::None;
    if (tls && options.trust == nullptr) {
        SetLastError(larkpost::kErrorTlsHandshake);
        LastCommandResponse = "no trusted certificates are set for TLS";
        return FALSE;
    }
    if (!OpenConnection(server, port)) {
        return FALSE;
    }
    if (options.tls == larkpost::TlsMode::Implicit && !StartImplicitTls(*options.trust, server)) {
        return EndFailedOpening(true);
    }
    if (!ReadGreeting()) {
        return EndFailedOpening(false);
    }
    if (!SendExtendedHello()) {
        // A plain session may fall back to HELO (RFC 5321 4.1.4); one that
        // must start TLS needs what only EHLO announces.
        const bool refused = GetLastError() == static_cast<DWORD>(WSAEPROTONOSUPPORT) &&
                             LastReplyCode >= 500 && LastReplyCode <= 599;
        if (!refused || tls || !SendHello()) {
            return EndFailedOpening(false);
        }
        LastCommandResponse.Empty();
    }
    if (options.tls == larkpost::TlsMode::StartTls) {
        if (!StartTls(*options.trust, server)) {
            // Once STARTTLS was answered 220, plain text is over either way.
            return EndFailedOpening(GetLastError() != larkpost::kErrorNoStartTls);
        }
        if (!SendExtendedHello()) {
            return EndFailedOpening(false);
        }
    }
    return TRUE;
}
