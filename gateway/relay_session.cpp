// The SMTP session a Send uses: its own, to the form's server on port 25 as
// it always was or to the policy's relay with its port, its TLS and its
// login; or one kept with the relay between mails.
#include <cstdio>
#include <memory>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/resource_ids.h"
#include "gateway/send_report.h"
#include "gateway/spool/spool_delivery.h"
#include "message/mail_message.h"
#include "platform/last_error.h"
#include "smtp/mail_client.h"

namespace {

// The failing step's code and text, taken before anything can replace them.
void TakeFailure(const CMailClient& client, DWORD* error, CString* reply) {
    *error = GetLastError();
    *reply = client.GetLastCommandResponse();
}

// The key of the relay's kept sessions: its host and port as the policy names them.
std::string PoolKey(const larkpost::RelaySettings& relay) {
    return relay.Host() + ":" + std::to_string(relay.Port());
}

}  // namespace

BOOL CFormMailExtension::ConnectToRelay(CMailClient& client, const char* server,
                                        const CMailMessage& message) const {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    const std::shared_ptr<larkpost::SessionPool>& Sessions = snapshot->sessions;
    const std::shared_ptr<larkpost::TlsClientContext>& Trust = snapshot->trust;
    const larkpost::RelaySettings& relay = Policy.Relay();
    const int port = relay.Host().empty() ? larkpost::kSmtpPort : relay.Port();
    // A kept session greets with EHLO, which tells whether it may pipeline,
    // and so does one for 8-bit text, which asks for 8BITMIME; the rest keep
    // HELO.
    if (relay.Tls() == larkpost::RelayTls::None && Sessions == nullptr &&
        !message.NeedsEightBitTransport()) {
        return client.Connect(server, port);
    }
    larkpost::SessionOptions options;
    options.tls = relay.Tls() == larkpost::RelayTls::Implicit   ? larkpost::TlsMode::Implicit
                  : relay.Tls() == larkpost::RelayTls::StartTls ? larkpost::TlsMode::StartTls
                                                                : larkpost::TlsMode::None;
    options.trust = Trust.get();
    return client.Connect(server, port, options);
}

BOOL CFormMailExtension::AuthenticateToRelay(CMailClient& client) const {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    const larkpost::RelaySettings& relay = Policy.Relay();
    if (relay.AuthUser().empty()) {
        return TRUE;
    }
    return client.Authenticate(relay.AuthUser(), relay.Password().View());
}

CFormMailExtension::Delivery CFormMailExtension::DeliverMessage(const CMailMessage& message,
                                                                const char* server, DWORD* error,
                                                                CString* reply,
                                                                const std::string* stored) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    const std::shared_ptr<larkpost::SessionPool>& Sessions = snapshot->sessions;
    // Without a pool no key is needed.
    const std::string relay = Sessions != nullptr ? PoolKey(Policy.Relay()) : std::string();
    // What the header needs to know of the body is read while the server
    // takes its time over the greeting or a kept session's first replies.
    const auto prepare = [&message] { message.PrepareBody(); };
    std::unique_ptr<CMailClient> session = Sessions != nullptr ? Sessions->Take(relay) : nullptr;
    if (session != nullptr) {
        session->SetWorkWhileWaiting(prepare);
        if (stored != nullptr ? session->TransferStoredMessage(message, *stored, true)
                              : session->TransferAnotherMessage(message)) {
            Sessions->Give(relay, std::move(session));
            return Delivery::Delivered;
        }
        if (session->SenderWasAccepted() || GetLastError() == ERROR_INVALID_DATA) {
            // The mail may be under way, or would be refused anywhere.
            TakeFailure(*session, error, reply);
            session->Disconnect();
            return Delivery::SendFailed;
        }
        // The server had ended the session or refused to go on with it:
        // nothing of the mail is under way, so a fresh session gets it once.
        session->Disconnect();
    }

    session = std::make_unique<CMailClient>();
    session->SetHeloName(CString(Policy.HeloName()));
    session->SetWorkWhileWaiting(prepare);
    if (!ConnectToRelay(*session, server, message)) {
        TakeFailure(*session, error, reply);
        return Delivery::ConnectFailed;
    }
    if (!AuthenticateToRelay(*session) ||
        !(stored != nullptr ? session->TransferStoredMessage(message, *stored, false)
                            : session->TransferMessage(message))) {
        // Taken before Disconnect, whose QUIT exchange may replace them.
        TakeFailure(*session, error, reply);
        session->Disconnect();
        return Delivery::SendFailed;
    }
    if (Sessions != nullptr) {
        Sessions->Give(relay, std::move(session));
    } else {
        session->Disconnect();
    }
    return Delivery::Delivered;
}

UINT CFormMailExtension::DeliverReported(
    const CMailMessage& message, const char* server, larkpost::SendReport& report, DWORD* error,
    CString* reply,
    std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> alongside) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    if (snapshot->spool != nullptr) {
        return SpoolReported(*snapshot->spool, message, server, report, std::move(alongside));
    }
    report.StartExchange();
    const Delivery delivery = DeliverMessage(message, server, error, reply);
    report.EndExchange();
    if (delivery == Delivery::Delivered) {
        report.Delivered();
        return 0;
    }
    const UINT page =
        delivery == Delivery::ConnectFailed ? IDR_HTML_CONNECT_FAILED : IDR_HTML_SEND_FAILED;
    report.Failed(page, *error);
    return page;
}

UINT CFormMailExtension::SpoolReported(
    larkpost::SpoolStore& spool, const CMailMessage& message, const char* server,
    larkpost::SendReport& report,
    std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> alongside) {
    larkpost::SpooledMessage spooled;
    spooled.alongside = std::move(alongside);
    spooled.form = report.Form();
    spooled.server = server;
    spooled.createdMs = larkpost::SpoolNowMs();
    spooled.sender = std::string(message.From.EmailAddress.View());
    for (const RecipientKind kind : {RecipientKind::To, RecipientKind::Cc, RecipientKind::Bcc}) {
        for (int index = 0; index < message.GetRecipientCount(kind); ++index) {
            spooled.recipients.emplace_back(message.GetRecipient(index, kind).EmailAddress.View());
        }
    }
    int64_t id = 0;
    std::string reason;
    if (!larkpost::RenderStoredText(message, &spooled.text)) {
        reason = "the message can't be rendered";
    } else if (spool.Commit(spooled, &id, &reason)) {
        report.Spooled(id);
        WakeSpoolDelivery();
        return 0;
    }
    const std::string line =
        "larkpost: spool " + spool.Path() + ": a submission was refused: " + reason + "\n";
    std::fputs(line.c_str(), stderr);
    report.Failed(IDR_HTML_SPOOL_FAILED, 0);
    return IDR_HTML_SPOOL_FAILED;
}

larkpost::SpoolAttempt CFormMailExtension::DeliverSpooled(
    const larkpost::SpooledMessage& spooled) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    const larkpost::RequestPolicyScope scope(snapshot);
    const larkpost::OperatorPolicy& Policy = snapshot->policy;
    CMailMessage envelope;
    envelope.From.EmailAddress = CString(spooled.sender);
    for (const std::string& recipient : spooled.recipients) {
        envelope.AddRecipient(CMailAddress(CString(), CString(recipient)), RecipientKind::To);
    }
    // A reload may have fixed another relay since: the mail goes where the
    // policy in force says, else to the server it was accepted for.
    const std::string server =
        !Policy.FixedServer().empty() ? Policy.FixedServer() : spooled.server;
    DWORD error = 0;
    CString reply;
    larkpost::SpoolAttempt attempt;
    const Delivery delivery =
        DeliverMessage(envelope, server.c_str(), &error, &reply, &spooled.text);
    if (delivery == Delivery::Delivered) {
        attempt.outcome = larkpost::SpoolOutcome::Delivered;
        return attempt;
    }
    const std::string text(reply.View());
    attempt.error = (delivery == Delivery::ConnectFailed ? "connect: error " : "send: error ") +
                    std::to_string(static_cast<int>(error)) + (text.empty() ? "" : ": " + text);
    // Only a server's 5xx is final; a 4xx, a time-out or a broken
    // connection is tried again.
    attempt.outcome = !text.empty() && text[0] == '5' && error == ERROR_BAD_COMMAND
                          ? larkpost::SpoolOutcome::Permanent
                          : larkpost::SpoolOutcome::Transient;
    return attempt;
}
