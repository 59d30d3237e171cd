// The secured opening and the login against the scripted peer: what goes on
// the wire before and after TLS, the codes and texts of each refusal, the
// certificate and name checks, the login mechanisms, a transfer over TLS,
// and several sessions at once sharing one context.
#include "smtp/secure_session.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/mail_message.h"
#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "smtp/tls_context.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/fixtures/tls/test_certificates.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::SessionOptions;
using larkpost::TlsClientContext;
using larkpost::TlsMode;
using larkpost::test::IssuedCertificate;
using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::PeerTls;
using larkpost::test::ScriptedSmtpPeer;
using larkpost::test::TestCertificateAuthority;
using Script = std::vector<PeerStep>;

constexpr DWORD kShortTimeoutMs = 300;  // for the rows that wait out a silent server

// Swaps the first four characters of HeloLine's text for "EHLO" and keeps the rest, so both
// greetings name the client alike. HeloLine must therefore begin with a four-letter verb; its line
// end comes along, which lets callers append the next command directly.
std::string EhloLine(const char* literal = "[127.0.0.1]") {
    return "EHLO" + HeloLine(literal).substr(4);
}

// "\r\n"-ended lines of a reply: "250-mx", "250 STARTTLS" -> one text.
std::string Reply(const std::vector<std::string>& lines) {
    // The caller writes the hyphens and blanks after the codes; nothing here adds or checks them.
    // {"250-mx", "250 STARTTLS"} becomes "250-mx\r\n250 STARTTLS\r\n", so the last line given must
    // have the blank or the client goes on waiting for more.
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\r\n";
    }
    return out;
}

// One CA for the whole suite, with a server certificate for 127.0.0.1 and
// localhost; and a second CA that nothing here trusts.
class Certificates : public ::testing::Environment {
  public:
    // Runs once before the first test. The order matters: the server certificate is issued by
    // `ca`, and the trust context is loaded from the file of that same CA. A fatal failure here
    // keeps googletest from running the tests, which all rely on these members.
    void SetUp() override {
        ca = std::make_unique<TestCertificateAuthority>("suite");
        other = std::make_unique<TestCertificateAuthority>("stranger");
        server = ca->Issue("server", {"localhost"}, {"127.0.0.1"});
        std::string reason;
        trust = TlsClientContext::Create(ca->CaFile(), &reason);
        ASSERT_NE(trust, nullptr) << reason;
    }
    // Lets go of everything while the program is still running normally, the context before the
    // authority whose file it was made from.
    void TearDown() override {
        trust.reset();
        ca.reset();
        other.reset();
    }
    std::unique_ptr<TestCertificateAuthority> ca;
    std::unique_ptr<TestCertificateAuthority> other;
    IssuedCertificate server;
    // Built from the file of `ca` alone, so a certificate issued by `other` must fail the trust
    // check. Tests borrow the raw pointer; the context lives until TearDown.
    std::unique_ptr<TlsClientContext> trust;
};
// Registered during static initialization, so it is known before the tests start. Googletest owns
// the object and deletes it, so nothing here may. The members stay empty until SetUp, so only code
// inside a test may read them.
Certificates* g_certificates =
    static_cast<Certificates*>(::testing::AddGlobalTestEnvironment(new Certificates));

// A peer with TLS from `certificate`, started on `address`.
std::unique_ptr<ScriptedSmtpPeer> TlsPeer(Script script, const IssuedCertificate& certificate,
                                          bool fromFirstByte = false, int maxVersion = 0,
                                          const char* address = "127.0.0.1") {
    // The TLS settings go in before the peer starts to listen. The checks are EXPECT, since
    // googletest's ASSERT needs a function returning void; after a failed start the peer is still
    // returned, and the caller's Connect then fails too.
    auto peer = std::make_unique<ScriptedSmtpPeer>(std::move(script));
    EXPECT_TRUE(peer->UseTls(
        {certificate.certificateFile, certificate.keyFile, fromFirstByte, maxVersion}));
    EXPECT_TRUE(peer->Start(address)) << "cannot listen on " << address;
    return peer;
}

// The opening a STARTTLS server holds, up to the 220 that starts TLS.
Script StartTlsOpening() {
    // A step is the text expected from the client, then the reply, then optional special
    // behaviour. An empty expectation speaks without waiting, as a greeting does. Both AUTH
    // mechanisms are offered here, before TLS, so that Login can tell whether the client wrongly
    // remembers them. Callers append the second EHLO, which comes after TLS is up.
    return {{"", "220 mx ESMTP\r\n"},
            {"EHLO *", Reply({"250-mx", "250-STARTTLS", "250 AUTH PLAIN LOGIN"})},
            {"STARTTLS", "220 go ahead\r\n", PeerFault::StartTls}};
}

// Stores the pointer, not a copy of the context, so `trust` has to outlive the session opened with
// these options.
SessionOptions Options(TlsMode mode, const TlsClientContext* trust) {
    SessionOptions options;
    options.tls = mode;
    options.trust = trust;
    return options;
}

// Whatever fails before TLS is up: what the client sent, its code and text,
// and that nothing followed but QUIT where QUIT is due.
TEST(SecureOpening, RefusalsBeforeTls) {
    // `code` is the last error after Connect and `text` the response the client keeps: the
    // server's own line without its line end, or the client's words where no reply explains the
    // failure. `wire` is everything the client sent, compared in full, so an extra command fails
    // the row.
    struct Case {
        const char* name;
        Script script;
        DWORD code;
        std::string text;
        std::string wire;
    };
    // Rows with a QUIT step are those where the session is still in step with the server. In the
    // row with text after the 220, both replies go out in one step, and neither script nor wire
    // has a QUIT: the client must leave without another byte.
    const Case kCases[] = {
        {"no STARTTLS offered: QUIT and nothing else",
         {{"", "220 mx\r\n"},
          {"EHLO *", Reply({"250-mx", "250-AUTH PLAIN", "250 SIZE 100"})},
          {"QUIT", "221 bye\r\n"}},
         larkpost::kErrorNoStartTls,
         "the server's EHLO reply does not offer STARTTLS",
         EhloLine() + "QUIT\r\n"},
        {"STARTTLS refused",
         {{"", "220 mx\r\n"},
          {"EHLO *", Reply({"250-mx", "250 STARTTLS"})},
          {"STARTTLS", "454 4.7.0 TLS not available\r\n"},
          {"QUIT", "221 bye\r\n"}},
         larkpost::kErrorNoStartTls,
         "454 4.7.0 TLS not available",
         EhloLine() + "STARTTLS\r\nQUIT\r\n"},
        {"plain text after the 220 is refused, not read as protected",
         {{"", "220 mx\r\n"},
          {"EHLO *", Reply({"250-mx", "250 STARTTLS"})},
          {"STARTTLS", "220 go ahead\r\n250-mx\r\n250 AUTH PLAIN\r\n"}},
         larkpost::kErrorTlsHandshake,
         "the server sent more after its reply to STARTTLS",
         EhloLine() + "STARTTLS\r\n"},
        {"EHLO refused",
         {{"", "220 mx\r\n"}, {"EHLO *", "502 5.5.1 no EHLO here\r\n"}, {"QUIT", "221 bye\r\n"}},
         WSAEPROTONOSUPPORT,
         "502 5.5.1 no EHLO here",
         EhloLine() + "QUIT\r\n"},
        {"a QUIT left unanswered keeps the first failure",
         {{"", "220 mx\r\n"}, {"EHLO *", Reply({"250 mx"})}, {"QUIT", "", PeerFault::Close}},
         larkpost::kErrorNoStartTls,
         "the server's EHLO reply does not offer STARTTLS",
         EhloLine() + "QUIT\r\n"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        ScriptedSmtpPeer peer(row.script);
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        EXPECT_FALSE(client.Connect("127.0.0.1", peer.Port(),
                                    Options(TlsMode::StartTls, g_certificates->trust.get())));
        // Read straight after Connect, before other calls can change the thread's last error. In
        // the row where QUIT meets a closed connection, this shows that the failed farewell did
        // not replace the earlier code.
        EXPECT_EQ(GetLastError(), row.code);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), row.text);
        EXPECT_FALSE(client.IsConnected());
        // The peer runs alongside the client, so its record is compared only once its script has
        // ended; read sooner, it could lack the QUIT.
        ASSERT_TRUE(peer.WaitForEnd());
        EXPECT_EQ(peer.Received(), row.wire);
    }
}

// A server that answers STARTTLS with 220 and then is no TLS server at all:
// the handshake fails or runs out of time, and the connection is dropped
// without a byte of plain text after STARTTLS.
TEST(SecureOpening, NoTlsAfterThe220) {
    // `after` is the peer's step once it has sent the 220, and `timeoutMs` the client's reply
    // time-out. Only the silent row shortens it, because that row has to wait the time out; the
    // other two end on what the server does.
    struct Case {
        const char* name;
        PeerStep after;
        DWORD timeoutMs;
        DWORD code;
        const char* textStart;
    };
    // The plain text comes well after the 220, so that the client has begun
    // its handshake and reads it as the server's answer to its hello.
    const Case kCases[] = {
        {"plain text instead of TLS",
         {"", "500 what is this\r\n", PeerFault::Pause, 500},
         larkpost::kReplyTimeoutMs,
         larkpost::kErrorTlsHandshake,
         "TLS handshake failed"},
        {"the connection closed",
         {"", "", PeerFault::Close},
         larkpost::kReplyTimeoutMs,
         larkpost::kErrorTlsHandshake,
         "the server ended the connection"},
        {"silence",
         {"", "", PeerFault::Silence},
         kShortTimeoutMs,
         WSAETIMEDOUT,
         "the server did not go on with the TLS handshake in time"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        ScriptedSmtpPeer peer({{"", "220 mx\r\n"},
                               {"EHLO *", Reply({"250-mx", "250 STARTTLS"})},
                               {"STARTTLS", "220 go ahead\r\n"},
                               row.after});
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        // Set before Connect, because the handshake runs inside Connect and its wait is bounded by
        // this value.
        client.SetReplyTimeout(row.timeoutMs);
        const long long spent = ElapsedMs([&] {
            EXPECT_FALSE(client.Connect("127.0.0.1", peer.Port(),
                                        Options(TlsMode::StartTls, g_certificates->trust.get())));
        });
        EXPECT_EQ(GetLastError(), row.code);
        // rfind with position 0 matches only at the very start, so this is a "begins with" check.
        // What follows, such as a detail of the handshake failure, may vary.
        EXPECT_EQ(client.GetLastCommandResponse().Str().rfind(row.textStart, 0), 0u)
            << client.GetLastCommandResponse().Str();
        // A generous bound: the silent row should take about 300 ms and the paused one about 500
        // ms, so a slow machine has room while a client that hangs still fails.
        EXPECT_LT(spent, 5000);
        ASSERT_TRUE(peer.WaitForEnd());
        const std::string wire = peer.Received();
        // Only the start is compared, because the client's binary handshake bytes may follow
        // STARTTLS in the record of a peer that speaks no TLS. The absent QUIT is checked
        // separately for the same reason.
        ASSERT_EQ(wire.rfind(EhloLine() + "STARTTLS\r\n", 0), 0u);
        EXPECT_EQ(wire.find("QUIT"), std::string::npos);
    }
}

// The certificate checks, the name sent, and the protocol floor, each after
// STARTTLS or from the first byte: a refused session shows the server no
// byte past the handshake.
TEST(SecureOpening, CertificateChecks) {
    TestCertificateAuthority& ca = *g_certificates->ca;
    const IssuedCertificate otherName = ca.Issue("other-name", {"mail.example.org"}, {"127.0.0.2"});
    // The last two arguments put both ends of the validity period in the past. Names and issuer
    // are right, so only the date can be the reason for refusal.
    const IssuedCertificate expired = ca.Issue("expired", {"localhost"}, {"127.0.0.1"}, -10, -1);
    // Has the same names as the good certificate and differs in its issuer, so the refusal can
    // come only from the trust check and not from the name check.
    const IssuedCertificate stranger =
        g_certificates->other->Issue("stranger", {"localhost"}, {"127.0.0.1"});
    const IssuedCertificate v6 = ca.Issue("v6", {"localhost"}, {"::1"});
    const IssuedCertificate otherV6 = ca.Issue("other-v6", {"localhost"}, {"2001:db8::25"});
    const IssuedCertificate& good = g_certificates->server;
    // The certificate is held by reference, so the certificates above must outlive the table.
    // `textPart` may stand anywhere in the client's text and is read only when the opening fails.
    // Rows that leave out `peerAddress` listen on 127.0.0.1.
    struct Case {
        const char* name;
        const IssuedCertificate& certificate;
        const char* host;
        TlsMode mode;
        int maxVersion;
        DWORD code;  // ERROR_SUCCESS: the session opens
        const char* textPart;
        const char* serverName;  // what the client asked for (SNI)
        const char* peerAddress = "127.0.0.1";
    };
    const Case kCases[] = {
        {"STARTTLS to an address in the certificate", good, "127.0.0.1", TlsMode::StartTls, 0,
         ERROR_SUCCESS, "", ""},
        {"a host name is checked and sent as SNI", good, "localhost", TlsMode::StartTls, 0,
         ERROR_SUCCESS, "", "localhost"},
        {"TLS from the first byte", good, "127.0.0.1", TlsMode::Implicit, 0, ERROR_SUCCESS, "", ""},
        {"a CA the client does not trust", stranger, "127.0.0.1", TlsMode::StartTls, 0,
         larkpost::kErrorCertificateUntrusted, "not trusted", ""},
        {"a certificate for another address", otherName, "127.0.0.1", TlsMode::StartTls, 0,
         larkpost::kErrorCertificateName, "not for 127.0.0.1 (IP address mismatch)", ""},
        {"a certificate for another host name", otherName, "localhost", TlsMode::Implicit, 0,
         larkpost::kErrorCertificateName, "not for localhost (hostname mismatch)", "localhost"},
        {"an expired certificate", expired, "127.0.0.1", TlsMode::Implicit, 0,
         larkpost::kErrorCertificateUntrusted, "certificate has expired", ""},
        {"a server that stops at TLS 1.1", good, "127.0.0.1", TlsMode::StartTls, TLS1_1_VERSION,
         larkpost::kErrorTlsHandshake, "TLS handshake failed", ""},
        {"an IPv6 literal is checked as an address, never sent as SNI", v6, "::1",
         TlsMode::StartTls, 0, ERROR_SUCCESS, "", "", "::1"},
        {"a certificate for another IPv6 address", otherV6, "::1", TlsMode::Implicit, 0,
         larkpost::kErrorCertificateName, "not for ::1 (IP address mismatch)", "", "::1"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // With TLS from the first byte even the greeting is encrypted, so the script has no
        // STARTTLS exchange and `before` below is empty. Otherwise the shared opening comes first,
        // and the EHLO added next is the second one.
        const bool implicit = row.mode == TlsMode::Implicit;
        Script script = implicit ? Script{{"", "220 mx ESMTP\r\n"}} : StartTlsOpening();
        script.push_back({"EHLO *", Reply({"250-mx", "250 AUTH PLAIN"})});
        script.push_back({"QUIT", "221 bye\r\n"});
        auto peer = TlsPeer(script, row.certificate, implicit, row.maxVersion, row.peerAddress);
        const char* literal = row.peerAddress[0] == ':' ? "[IPv6:::1]" : "[127.0.0.1]";
        ClientProbe client;
        const BOOL opened =
            client.Connect(row.host, peer->Port(), Options(row.mode, g_certificates->trust.get()));
        EXPECT_EQ(opened, row.code == ERROR_SUCCESS);
        if (opened) {
            EXPECT_TRUE(client.GetExtensions().OffersAuth("PLAIN"));
            EXPECT_TRUE(client.Disconnect());
        } else {
            EXPECT_EQ(GetLastError(), row.code);
            EXPECT_NE(client.GetLastCommandResponse().Str().find(row.textPart), std::string::npos)
                << client.GetLastCommandResponse().Str();
        }
        ASSERT_TRUE(peer->WaitForEnd());
        // Holds for refused rows too: the client rejects the certificate during the handshake, so
        // the server never sees it completed. A client that finished the handshake and checked
        // afterwards would fail here.
        EXPECT_EQ(peer->TlsEstablished(), opened != FALSE);
        // Checked on refusals as well, since the name travels in the client's first handshake
        // message. Address rows expect an empty name because SNI carries host names only.
        EXPECT_EQ(peer->ServerNameSent(), row.serverName);
        const std::string before = implicit ? "" : EhloLine(literal) + "STARTTLS\r\n";
        // The record holds the text sent inside TLS in readable form. An opened session shows a
        // second EHLO and QUIT after `before`; a refused one shows `before` and nothing else,
        // which for implicit TLS means no bytes at all.
        EXPECT_EQ(peer->Received(), opened ? before + EhloLine(literal) + "QUIT\r\n" : before);
        EXPECT_TRUE(peer->Mismatches().empty());
    }
}

// The login after TLS: the mechanism the post-TLS EHLO offers (the list from
// before TLS is forgotten), the exact exchange, and each refusal.
TEST(SecureSession, Login) {
    const std::string user = "ann@example.org";
    const std::string password = "s3cret pass";
    // base64 of "\0ann@example.org\0s3cret pass", of the user, of the password.
    const std::string plain = "AGFubkBleGFtcGxlLm9yZwBzM2NyZXQgcGFzcw==";
    const std::string user64 = "YW5uQGV4YW1wbGUub3Jn";
    const std::string password64 = "czBjvpH7BONcf1M=";
    // `exchange` is what the peer expects and answers, `wire` what the client must have sent. Both
    // are given because "AUTH PLAIN *" accepts any argument, and only `wire` pins down the exact
    // credentials.
    struct Case {
        const char* name;
        std::string authLine;
        Script exchange;
        DWORD code;
        std::string text;
        std::string wire;  // after the second EHLO, before QUIT
    };
    // The first row lists LOGIN ahead of PLAIN and still expects PLAIN, so the choice does not
    // follow the server's order. In the second only LOGIN is left after TLS; a client still using
    // the earlier list would send AUTH PLAIN and fail.
    const Case kCases[] = {
        {"PLAIN with the initial response",
         "250 AUTH LOGIN PLAIN",
         {{"AUTH PLAIN *", "235 2.7.0 ok\r\n"}},
         ERROR_SUCCESS,
         "",
         "AUTH PLAIN " + plain + "\r\n"},
        {"LOGIN when only LOGIN is offered after TLS",
         "250 AUTH LOGIN",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {user64, "334 UGFzc3dvcmQ6\r\n"},
          {password64, "235 2.7.0 ok\r\n"}},
         ERROR_SUCCESS,
         "",
         "AUTH LOGIN\r\n" + user64 + "\r\n" + password64 + "\r\n"},
        {"PLAIN refused",
         "250 AUTH PLAIN",
         {{"AUTH PLAIN *", "535 5.7.8 Authentication credentials invalid\r\n"}},
         larkpost::kErrorLoginRefused,
         "535 5.7.8 Authentication credentials invalid",
         "AUTH PLAIN " + plain + "\r\n"},
        {"LOGIN refused at the password",
         "250 AUTH LOGIN",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
          {user64, "334 UGFzc3dvcmQ6\r\n"},
          {password64, "535 5.7.8 no\r\n"}},
         larkpost::kErrorLoginRefused,
         "535 5.7.8 no",
         "AUTH LOGIN\r\n" + user64 + "\r\n" + password64 + "\r\n"},
        {"LOGIN refused before the user",
         "250 AUTH LOGIN",
         {{"AUTH LOGIN", "504 5.5.4 not now\r\n"}},
         larkpost::kErrorLoginRefused,
         "504 5.5.4 not now",
         "AUTH LOGIN\r\n"},
        {"neither mechanism offered: nothing sent",
         "250 AUTH CRAM-MD5 XOAUTH2",
         {},
         larkpost::kErrorNoAuthMechanism,
         "the server offers neither AUTH PLAIN nor AUTH LOGIN",
         ""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        Script script = StartTlsOpening();
        // The second EHLO's reply arrives a byte at a time, one TLS record each.
        script.push_back({"EHLO *", Reply({"250-mx", "250-SIZE 1000"}) + row.authLine + "\r\n",
                          PeerFault::Drip, 1});
        // Goes between the second EHLO and QUIT. An empty exchange adds no step, so in the last
        // row QUIT must directly follow the EHLO and any AUTH command would be a mismatch.
        script.insert(script.end(), row.exchange.begin(), row.exchange.end());
        script.push_back({"QUIT", "221 bye\r\n"});
        auto peer = TlsPeer(script, g_certificates->server);
        ClientProbe client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(),
                                   Options(TlsMode::StartTls, g_certificates->trust.get())));
        EXPECT_EQ(client.Authenticate(user, password), row.code == ERROR_SUCCESS);
        if (row.code != ERROR_SUCCESS) {
            EXPECT_EQ(GetLastError(), row.code);
            EXPECT_EQ(client.GetLastCommandResponse().Str(), row.text);
        }
        // Must succeed after a refused login too: the refusal leaves the session open, and QUIT
        // still gets its 221.
        EXPECT_TRUE(client.Disconnect());
        ASSERT_TRUE(peer->WaitForEnd());
        EXPECT_EQ(peer->Received(),
                  EhloLine() + "STARTTLS\r\n" + EhloLine() + row.wire + "QUIT\r\n");
        EXPECT_TRUE(peer->Mismatches().empty());
    }
}

// Servers delay a refused login by seconds; the refusal, not a time-out,
// must reach the page.
TEST(SecureSession, ASlowRefusalIsStillARefusal) {
    // The peer holds its 535 back for 3 x 300 = 900 ms, while the client's reply time-out is 300
    // ms. The row passes only if Authenticate waits longer than other commands do.
    auto peer =
        TlsPeer({{"", "220 mx\r\n"},
                 {"EHLO *", Reply({"250-mx", "250 AUTH PLAIN"})},
                 {"AUTH PLAIN *", "535 5.7.8 no\r\n", PeerFault::Pause, 3 * kShortTimeoutMs},
                 {"QUIT", "221 bye\r\n"}},
                g_certificates->server, true);
    ClientProbe client;
    client.SetReplyTimeout(kShortTimeoutMs);
    ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(),
                               Options(TlsMode::Implicit, g_certificates->trust.get())));
    EXPECT_FALSE(client.Authenticate("ann", "secret"));
    EXPECT_EQ(GetLastError(), larkpost::kErrorLoginRefused);
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "535 5.7.8 no");
    // The longer wait must belong to the login alone; if Authenticate left a raised value behind,
    // later commands on this session would wait too long for a silent server.
    EXPECT_EQ(client.ReplyTimeout(), kShortTimeoutMs) << "other replies keep their time-out";
    EXPECT_TRUE(client.Disconnect());
}

TEST(SecureSession, LongCredentialsGoOnOneLine) {
    // Long enough that the attachment encoder's 76-character lines would break it.
    const std::string user(100, 'u');
    const std::string password(1000, 'p');
    auto peer = TlsPeer({{"", "220 mx\r\n"},
                         {"EHLO *", Reply({"250-mx", "250 AUTH PLAIN"})},
                         {"AUTH PLAIN *", "235 ok\r\n"},
                         {"QUIT", "221 bye\r\n"}},
                        g_certificates->server, true);
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(),
                               Options(TlsMode::Implicit, g_certificates->trust.get())));
    EXPECT_TRUE(client.Authenticate(user, password));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer->WaitForEnd());
    const std::string wire = peer->Received();
    const size_t start = wire.find("AUTH PLAIN ");
    ASSERT_NE(start, std::string::npos);
    // Finds the first line end after the command, so a line break inside the base64 text would
    // make the measured length too short.
    const size_t end = wire.find("\r\n", start);
    // The encoded bytes are both credentials and two NUL separators: 100 + 1000 + 2 = 1102. Base64
    // rounds up to groups of three, (1102 + 2) / 3 = 368, each giving four characters, so 1472;
    // with the 11 of "AUTH PLAIN " the line is 1483 long.
    EXPECT_EQ(end - start,
              std::string("AUTH PLAIN ").size() + (user.size() + password.size() + 2 + 2) / 3 * 4);
    EXPECT_TRUE(peer->Mismatches().empty());
}

// Connect without options opens a plain session with HELO. Authenticate must then fail by itself:
// the script has no AUTH step, and the record shows only HELO and QUIT, so no credential left the
// client. The code is the same as for a refusal by the server.
TEST(SecureSession, NoLoginWithoutTls) {
    ScriptedSmtpPeer peer(
        {{"", "220 mx\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_FALSE(client.Authenticate("ann", "secret"));
    EXPECT_EQ(GetLastError(), larkpost::kErrorLoginRefused);
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
}

// A whole mail over TLS, with a body large enough that sends must wait for
// the server to read, byte for byte as the plain transfer sends it.
TEST(SecureSession, TransfersAMessageOverTls) {
    auto peer = TlsPeer({{"", "220 mx\r\n"},
                         {"EHLO *", Reply({"250-mx", "250 AUTH PLAIN"})},
                         {"AUTH PLAIN *", "235 ok\r\n"},
                         {"MAIL FROM:<noreply@site.example>", "250 ok\r\n"},
                         {"RCPT TO:<bob@example.org>", "250 ok\r\n"},
                         {"DATA", "354 go ahead\r\n"},
                         {larkpost::test::kEndOfData, "250 queued\r\n"},
                         {"QUIT", "221 bye\r\n"}},
                        g_certificates->server, true);
    CMailMessage message;
    message.From = CMailAddress{CString(), CString("noreply@site.example")};
    message.AddRecipient(CMailAddress{CString(), CString("bob@example.org")}, RecipientKind::To);
    std::string body;
    // Stops with the line that brings the body to 2 MiB or more. Every line starts with "line",
    // never with a dot, so SMTP's dot doubling changes nothing and the body can be looked for
    // unchanged.
    for (int line = 0; body.size() < 2 * 1024 * 1024; ++line) {
        body += "line " + std::to_string(line) + " of a long body\r\n";
    }
    message.SetBody(CString(body.c_str()));
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(),
                               Options(TlsMode::Implicit, g_certificates->trust.get())));
    ASSERT_TRUE(client.Authenticate("ann", "secret"));
    EXPECT_TRUE(client.TransferMessage(message));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer->WaitForEnd());
    const std::string wire = peer->Received();
    // The blank line ends the headers. The body already ends in a line end and the search expects
    // another before the lone dot, so the closing sequence is matched exactly, with QUIT right
    // behind it.
    EXPECT_NE(wire.find("\r\n\r\n" + body + "\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_TRUE(peer->Mismatches().empty());
}

// A session kept over TLS is still open while the server is silent (the
// records it sent after the handshake carry no data), and known to be ended
// once the server drops it; either way nothing is read as a reply.
TEST(SecureSession, AKeptSessionKnowsWhenTheServerEndedIt) {
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "the server closes" : "the server stays silent");
        Script script = StartTlsOpening();
        script.push_back({"EHLO *", Reply({"250-mx", "250 PIPELINING"})});
        script.push_back({"", "", closes ? PeerFault::Close : PeerFault::Silence});
        auto peer = TlsPeer(script, g_certificates->server);
        ClientProbe client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(),
                                   Options(TlsMode::StartTls, g_certificates->trust.get())));
        if (closes) {
            // The close reaches the client some time after Connect has returned, so the check is
            // repeated until it shows; a single call could still find the session open.
            EXPECT_TRUE(larkpost::testing::Eventually([&] { return !client.IsSessionOpen(); }));
        } else {
            EXPECT_TRUE(client.IsSessionOpen());
            // Asked twice on purpose: the first call may be the one that meets the records sent
            // after the handshake, and the second shows that dealing with them did not make the
            // session look ended.
            EXPECT_TRUE(client.IsSessionOpen());
        }
        // The script has no step for QUIT, so the session is dropped instead of waiting for a
        // farewell the peer would not give.
        client.Drop();
    }
}

// Sessions on several threads at once share one context (the trusted
// certificates); each keeps its own channel, codes and replies.
TEST(TlsSessions, ManyAtOnceShareOneContext) {
    constexpr int kSessions = 4;
    std::vector<std::unique_ptr<ScriptedSmtpPeer>> peers;
    for (int i = 0; i < kSessions; ++i) {
        // Each session gets its own peer, listening before any thread starts. Even ones accept the
        // login and odd ones refuse it, so a code or reply that strayed between sessions would
        // show up as a wrong result.
        peers.push_back(TlsPeer({{"", "220 mx\r\n"},
                                 {"EHLO *", Reply({"250-mx", "250 AUTH PLAIN"})},
                                 {"AUTH PLAIN *", i % 2 == 0 ? "235 ok\r\n" : "535 5.7.8 no\r\n"},
                                 {"QUIT", "221 bye\r\n"}},
                                g_certificates->server, true));
    }
    // Given its full size before the threads start, and each thread writes only its own element,
    // so no lock is needed.
    std::vector<DWORD> codes(kSessions, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSessions; ++i) {
        // `i` is captured by value because the loop goes on counting while the thread runs;
        // everything else is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                CMailClient client;
                // Clears the code left by the previous round on this thread, so an accepted login
                // is not reported with an old error.
                SetLastError(ERROR_SUCCESS);
                if (client.Connect("127.0.0.1", peers[i]->Port(),
                                   Options(TlsMode::Implicit, g_certificates->trust.get()))) {
                    client.Authenticate("ann", "secret");
                }
                // Taken before Disconnect, which could overwrite it. If Connect failed, its code
                // is what is kept. Later rounds replace earlier ones, so the check below sees the
                // third.
                codes[i] = GetLastError();
                client.Disconnect();
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must be finished before the codes are read and before the locals they refer
        // to go away.
        thread.join();
    }
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(codes[i], i % 2 == 0 ? ERROR_SUCCESS : larkpost::kErrorLoginRefused);
        // The 3 matches the rounds per thread: every peer must have served its script to the end
        // three times.
        EXPECT_TRUE(peers[i]->WaitForEnd(10000, 3));
        EXPECT_TRUE(peers[i]->Mismatches().empty());
    }
}

}  // namespace
