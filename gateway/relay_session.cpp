// The SMTP session a Send opens: to the form's server on port 25 as it always
// was, or to the policy's relay with its port, its TLS and its login.
#include "gateway/form_mail_extension.h"
#include "smtp/mail_client.h"

BOOL CFormMailExtension::ConnectToRelay(CMailClient& client, const char* server) const {
    const larkpost::RelaySettings& relay = Policy.Relay();
    const int port = relay.Host().empty() ? larkpost::kSmtpPort : relay.Port();
    if (relay.Tls() == larkpost::RelayTls::None) {
        return client.Connect(server, port);
    }
    larkpost::SessionOptions options;
    options.tls = relay.Tls() == larkpost::RelayTls::Implicit ? larkpost::TlsMode::Implicit
                                                              : larkpost::TlsMode::StartTls;
    options.trust = Trust.get();
    return client.Connect(server, port, options);
}

BOOL CFormMailExtension::AuthenticateToRelay(CMailClient& client) const {
    const larkpost::RelaySettings& relay = Policy.Relay();
    if (relay.AuthUser().empty()) {
        return TRUE;
    }
    return client.Authenticate(relay.AuthUser(), relay.Password().View());
}
