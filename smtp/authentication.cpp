// The login on a relay's TLS session: AUTH PLAIN with the initial response, or
// AUTH LOGIN's two challenges. Every buffer that held the password is wiped
// before it is released.
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "message/mail_attachment.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/mail_client.h"

namespace {

// Overwrites every byte `text` holds, capacity included, and empties it.
void Wipe(std::string& text) {
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Base64 of `bytes` on one line, as SASL wants it (the attachment encoder
// breaks lines every 76 characters, a multiple of 4, so dropping the line
// ends leaves the unbroken encoding).
std::string EncodeBase64(std::string_view bytes) {
    std::string lines = larkpost::EncodeBase64Lines(bytes.data(), bytes.size());
    std::string out;
    out.reserve(lines.size());
    for (char ch : lines) {
        if (ch != '\r' && ch != '\n') {
            out += ch;
        }
    }
    Wipe(lines);
    return out;
}

// `prefix`, the base64 of `bytes`, CR LF: one command line, made without
// copies that would outlive it.
std::string EncodedLine(std::string_view prefix, std::string_view bytes) {
    std::string encoded = EncodeBase64(bytes);
    std::string line;
    line.reserve(prefix.size() + encoded.size() + 2);
    line.append(prefix).append(encoded).append("\r\n");
    Wipe(encoded);
    return line;
}

}  // namespace

BOOL CMailClient::SendAuthStep(std::string& command, int expected) {
    const BOOL sent = Socket.SendBytes(command.data(), static_cast<int>(command.size()));
    Wipe(command);
    if (!sent) {
        return FALSE;
    }
    const DWORD replyTimeout = Timeout;
    Timeout = std::max(Timeout, larkpost::kLoginReplyTimeoutMs);
    const BOOL replied = ExpectReply(expected);
    Timeout = replyTimeout;
    if (!replied) {
        if (GetLastError() == static_cast<DWORD>(WSAEPROTONOSUPPORT)) {
            SetLastError(larkpost::kErrorLoginRefused);  // the reply is the text
        }
        return FALSE;
    }
    return TRUE;
}

BOOL CMailClient::Authenticate(std::string_view user, std::string_view password) {
    if (!Socket.IsTlsActive()) {
        LastCommandResponse = "the login is sent only over TLS";
        SetLastError(larkpost::kErrorLoginRefused);
        return FALSE;
    }
    if (Extensions.OffersAuth("PLAIN")) {
        // RFC 4616: no authorization identity, the user, the password.
        std::string response;
        response.reserve(user.size() + password.size() + 2);
        response.append(1, '\0').append(user).append(1, '\0').append(password);
        std::string command = EncodedLine("AUTH PLAIN ", response);
        Wipe(response);
        return SendAuthStep(command, 235);
    }
    if (Extensions.OffersAuth("LOGIN")) {
        std::string start = "AUTH LOGIN\r\n";
        if (!SendAuthStep(start, 334)) {
            return FALSE;
        }
        std::string name = EncodedLine("", user);
        if (!SendAuthStep(name, 334)) {
            return FALSE;
        }
        std::string secret = EncodedLine("", password);
        return SendAuthStep(secret, 235);
    }
    LastCommandResponse = "the server offers neither AUTH PLAIN nor AUTH LOGIN";
    SetLastError(larkpost::kErrorNoAuthMechanism);
    return FALSE;
}
