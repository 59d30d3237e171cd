// The Send command under an operator's policy, through the dispatch with a
// fake request: GetExtensionVersion refusing a bad policy file, each refusal
// page with its escaped value and no connection made, and the fixed server
// used whatever the form says; the relay's port, sender, TLS and login. Mail
// servers listen on port 25 of their own loopback address, which needs root;
// without it the tests that deliver there are skipped, and the refusals run
// against addresses where nothing listens (the relay's listen on a free port).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "platform/last_error.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/fixtures/tls/test_certificates.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;

using Fields = larkpost::test::FormFields;

std::string FormBody(const Fields& changes) {
    return larkpost::test::FormBody({{"server", "127.0.0.31"},
                                     {"to", "ann@example.org"},
                                     {"cc", ""},
                                     {"bcc", ""},
                                     {"from", "form@example.org"},
                                     {"subject", "Hello"},
                                     {"body", "Text"},
                                     {"subjectprefix", ""},
                                     {"okpage", "http://example.org/thanks"}},
                                    changes);
}

// A mail server that accepts `recipients` recipients and the message.
ScriptedSmtpPeer AcceptingPeer(int recipients = 1) {
    return ScriptedSmtpPeer(larkpost::test::AcceptingScript(recipients));
}

// An extension whose GetExtensionVersion ran with LARKPOST_POLICY naming a
// file that holds `policyText`.
class PolicySend : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        for (const std::string& path : {m_path, m_secondFile}) {
            if (!path.empty()) {
                std::remove(path.c_str());
            }
        }
    }

    // A file of the test's (mode 0600) holding `text`; its path.
    static std::string WriteFile(const std::string& text) {
        std::string name = testing::TempDir() + "larkpost-policy-XXXXXX";
        const int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        return name;
    }

    // Writes the policy file and runs GetExtensionVersion; returns its result.
    BOOL StartWith(const std::string& policyText) {
        m_path = WriteFile(policyText);
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        HSE_VERSION_INFO version;
        return extension.GetExtensionVersion(&version);
    }

    std::unique_ptr<FakeRequest> Post(const Fields& changes) {
        auto request = std::make_unique<FakeRequest>("POST", "Send", FormBody(changes));
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    CFormMailExtension extension;
    std::string m_path;
    std::string m_secondFile;  // a password file, say
};

// The refusal pages are in the error pages' frame, CR LF lines included.
TEST(PolicyPages, RefusalPagesShareTheErrorFrame) {
    const auto frame = [](const std::string& first, const std::string& second) {
        return "<html>\r\n\r\n<head>\r\n<title>Larkpost</title>\r\n</head>\r\n\r\n<body>\r\n\r\n"
               "<p>" +
               first + "</p>\r\n\r\n<p>" + second + "</p>\r\n</body>\r\n</html>\r\n";
    };
    EXPECT_EQ(FormatHtmlPage(IDR_HTML_SERVER_REFUSED, "mx.example", "").Str(),
              frame("The mail server &quot;mx.example&quot; is not allowed by this site's mail "
                    "policy.",
                    "No mail was sent. The policy names the mail servers that a form may use."));
    EXPECT_EQ(FormatHtmlPage(IDR_HTML_RECIPIENT_REFUSED, "eve@evil.example", "").Str(),
              frame("The recipient &quot;eve@evil.example&quot; is not allowed by this site's "
                    "mail policy.",
                    "No mail was sent. The policy names the addresses and domains that mail "
                    "from this form may go to."));
    EXPECT_EQ(FormatHtmlPage(IDR_HTML_TOO_MANY_RECIPIENTS, "12", "10").Str(),
              frame("Too many recipients: the form gives 12, and this site's mail policy allows "
                    "at most 10.",
                    "No mail was sent."));
}

TEST_F(PolicySend, MalformedPolicyFailsTheLoadWithFileAndLine) {
    testing::internal::CaptureStderr();
    SetLastError(0);
    EXPECT_FALSE(StartWith("# mail policy\nallow-server = 127.0.0.31\nallow-sever = x\n"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "larkpost: policy " + m_path +
                  ", line 3: unknown setting \"allow-sever\" (known: allow-server, "
                  "allow-recipient, max-recipients, helo, allow-origin, allow-missing-origin, "
                  "send-rate, send-rate-total, trust-proxy, max-attachments, "
                  "max-attachment-bytes, honeypot, server, tls, tls-ca-file, auth-user, "
                  "auth-password-file, sender, keep-sessions, keep-sessions-idle, "
                  "keep-sessions-max-mails, page-recipients, bot-check, altcha-key-file, "
                  "altcha-expires, altcha-cost, altcha-min-seconds, turnstile-secret-file, "
                  "hcaptcha-secret-file, bot-check-timeout, bot-check-action, "
                  "bot-check-verify-url, shared-state, shared-state-password-file, "
                  "shared-state-timeout, shared-state-prefix, shared-state-down, spool, "
                  "spool-max-messages, spool-max-bytes, spool-retry, spool-retry-max, "
                  "spool-lifetime, keep-submissions, keep-attachments, keep-client-address, "
                  "keep-spam; in a [form NAME] section to, cc, bcc, "
                  "subject-prefix, okpage, errorpage, required, reply-to-field, text-template, "
                  "html-template, auto-reply-template, auto-reply-subject, "
                  "auto-reply-interval, webhook, webhook-secret-file, webhook-allow-http)\n");
}

// As root both servers listen and count that nothing connected; without root
// nothing listens there, so a connection attempt would answer page 111
// instead of the refusal.
TEST_F(PolicySend, RefusalsComeBeforeAnyConnection) {
    ASSERT_TRUE(
        StartWith("allow-server = 127.0.0.31\nallow-recipient = *@example.org\n"
                  "max-recipients = 2\n"));
    std::optional<ScriptedSmtpPeer> allowed;
    std::optional<ScriptedSmtpPeer> other;
    if (geteuid() == 0) {
        allowed.emplace(larkpost::test::AcceptingScript(1));
        other.emplace(larkpost::test::AcceptingScript(1));
        ASSERT_TRUE(allowed->Start("127.0.0.31", 25));
        ASSERT_TRUE(other->Start("127.0.0.32", 25));
    }
    struct Case {
        const char* name;
        Fields changes;
        std::string page;
    };
    const Case kCases[] = {
        {"another server",
         {{"server", "127.0.0.32"}},
         FormatHtmlPage(IDR_HTML_SERVER_REFUSED, "127.0.0.32", "").Str()},
        {"a server name with markup",
         {{"server", "<b>x</b>&\""}},
         FormatHtmlPage(IDR_HTML_SERVER_REFUSED, "<b>x</b>&\"", "").Str()},
        {"three recipients over a bound of two",
         {{"to", "a@example.org, b@example.org"}, {"bcc", "c@example.org"}},
         FormatHtmlPage(IDR_HTML_TOO_MANY_RECIPIENTS, "3", "2").Str()},
        {"one Bcc outside the list refuses the whole Send",
         {{"bcc", "Eve <eve@evil.example>"}},
         FormatHtmlPage(IDR_HTML_RECIPIENT_REFUSED, "eve@evil.example", "").Str()},
        {"a recipient that smuggles a route",
         {{"cc", "\"eve@evil.example\"@example.org"}},
         FormatHtmlPage(IDR_HTML_RECIPIENT_REFUSED, "\"eve@evil.example\"@example.org", "").Str()},
        // The form's own faults are answered first, as without a policy.
        {"empty server", {{"server", ""}}, LoadHtmlPage(IDR_HTML_NO_SERVER).Str()},
        {"no recipient",
         {{"server", "127.0.0.32"}, {"to", ""}},
         LoadHtmlPage(IDR_HTML_NO_RECIPIENTS).Str()},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = Post(row.changes);
        EXPECT_EQ(request->StatusCode(), 200);
        EXPECT_EQ(request->Body(), row.page);
        EXPECT_EQ(request->Redirect(), "");
    }
    EXPECT_NE(Post({{"server", "<b>x</b>"}})->Body().find("&quot;&lt;b&gt;x&lt;/b&gt;&quot;"),
              std::string::npos);
    if (allowed) {
        allowed->Stop();
        other->Stop();
        EXPECT_EQ(allowed->ConnectionCount(), 0);
        EXPECT_EQ(other->ConnectionCount(), 0);
    }
}

// The bound counts To, Cc and Bcc together. At the bound the policy lets the
// form through to its server, where nothing listens (page 111, 10061); one
// past it, the refusal.
TEST_F(PolicySend, RecipientBoundIsReachedAndOnePastIsRefused) {
    ASSERT_TRUE(StartWith("max-recipients = 2\n"));
    struct Case {
        const char* name;
        Fields changes;
        std::string page;
    };
    const Case kCases[] = {
        {"two, one of them Bcc: at the bound",
         {{"to", "a@example.org"}, {"bcc", "b@example.org"}},
         FormatHtmlPage(IDR_HTML_CONNECT_FAILED, "10061", "").Str()},
        {"three, one of them Bcc: one past",
         {{"to", "a@example.org, b@example.org"}, {"bcc", "c@example.org"}},
         FormatHtmlPage(IDR_HTML_TOO_MANY_RECIPIENTS, "3", "2").Str()},
        {"three, one in each list: one past",
         {{"to", "a@example.org"}, {"cc", "b@example.org"}, {"bcc", "c@example.org"}},
         FormatHtmlPage(IDR_HTML_TOO_MANY_RECIPIENTS, "3", "2").Str()},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        Fields changes = row.changes;
        changes["server"] = "127.0.0.150";
        const auto request = Post(changes);
        EXPECT_EQ(request->Body(), row.page);
        EXPECT_EQ(request->Redirect(), "");
    }
}

// What the policy names goes through: the listed server, in any case of
// letters, two recipients (the bound) of the listed domain.
TEST_F(PolicySend, WhatThePolicyNamesIsDelivered) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail servers listen on port 25, which needs root");
    }
    ASSERT_TRUE(
        StartWith("allow-server = 127.0.0.151\nallow-recipient = *@example.org\n"
                  "max-recipients = 2\n"));
    ScriptedSmtpPeer allowed = AcceptingPeer(2);
    ScriptedSmtpPeer other = AcceptingPeer();
    ASSERT_TRUE(allowed.Start("127.0.0.151", 25));
    ASSERT_TRUE(other.Start("127.0.0.152", 25));
    const auto sent = Post(
        {{"server", "127.0.0.151"}, {"to", "ann@example.org"}, {"cc", "Bob <BOB@EXAMPLE.ORG>"}});
    ASSERT_TRUE(allowed.WaitForEnd());
    EXPECT_EQ(sent->Redirect(), "http://example.org/thanks");
    allowed.Stop();
    other.Stop();
    EXPECT_EQ(allowed.ConnectionCount(), 1);
    EXPECT_EQ(other.ConnectionCount(), 0);
}

TEST_F(PolicySend, FixedServerIsUsedWhateverTheFormSays) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail servers listen on port 25, which needs root");
    }
    ASSERT_TRUE(StartWith("server = 127.0.0.33\n"));
    ScriptedSmtpPeer fixed = AcceptingPeer();
    ScriptedSmtpPeer named = AcceptingPeer();
    ASSERT_TRUE(fixed.Start("127.0.0.33", 25));
    ASSERT_TRUE(named.Start("127.0.0.34", 25));
    int delivered = 0;
    for (const char* server : {"", "127.0.0.34", "not even a name"}) {
        SCOPED_TRACE(server);
        const auto request = Post({{"server", server}});
        ASSERT_TRUE(fixed.WaitForEnd(10000, ++delivered));
        EXPECT_EQ(request->Redirect(), "http://example.org/thanks");
    }
    fixed.Stop();
    named.Stop();
    EXPECT_EQ(fixed.ConnectionCount(), 3);
    EXPECT_EQ(named.ConnectionCount(), 0);
}

// The helo setting names the gateway in HELO; without it the gateway names
// itself (the address literal on a host without a fully-qualified name).
TEST_F(PolicySend, HeloSettingNamesTheGateway) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    ASSERT_TRUE(StartWith("helo = forms.example.org\n"));
    ScriptedSmtpPeer peer = AcceptingPeer();
    ASSERT_TRUE(peer.Start("127.0.0.82", 25));
    const auto request = Post({{"server", "127.0.0.82"}});
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(request->Redirect(), "http://example.org/thanks");
    EXPECT_EQ(peer.Received().rfind("HELO forms.example.org\r\nMAIL FROM:", 0), 0u)
        << peer.Received();
}

// The relay's sender: MAIL FROM and From carry it, the visitor's from goes
// to Reply-To, and without TLS the plain HELO opening stays.
TEST_F(PolicySend, RelaySenderAndReplyTo) {
    ScriptedSmtpPeer relay({{"", "220 relay\r\n"},
                            {"HELO *", "250 hello\r\n"},
                            {"MAIL FROM:<noreply@site.example>", "250 ok\r\n"},
                            {"RCPT TO:<ann@example.org>", "250 ok\r\n"},
                            {"DATA", "354 go ahead\r\n"},
                            {larkpost::test::kEndOfData, "250 queued\r\n"},
                            {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(relay.Start("127.0.0.1", 0));
    ASSERT_TRUE(StartWith("server = 127.0.0.1:" + std::to_string(relay.Port()) +
                          "\nsender = noreply@site.example\n"));
    const auto request = Post({{"from", "Visitor <visitor@example.net>"}});
    EXPECT_EQ(request->Redirect(), "http://example.org/thanks");
    ASSERT_TRUE(relay.WaitForEnd());
    const std::string wire = relay.Received();
    EXPECT_NE(wire.find("\r\nFrom: noreply@site.example\r\n"), std::string::npos) << wire;
    EXPECT_NE(wire.find("\r\nReply-To: Visitor <visitor@example.net>\r\n"), std::string::npos)
        << wire;
    EXPECT_TRUE(relay.Mismatches().empty());
}

// A provider's relay: TLS from the first byte with the policy's CA and the
// relay's name checked, the login, the sender; then a refused login, whose
// page shows the reply escaped and after which no mail is offered.
TEST_F(PolicySend, RelayWithTlsAndLogin) {
    larkpost::test::TestCertificateAuthority ca("relay");
    const auto certificate = ca.Issue("relay", {"localhost"}, {});
    ASSERT_FALSE(certificate.keyFile.empty());
    m_secondFile = WriteFile("app password\n");
    // base64 of "\0ann@site.example\0app password"
    const std::string login = "AUTH PLAIN AGFubkBzaXRlLmV4YW1wbGUAYXBwIHBhc3N3b3Jk";
    struct Case {
        const char* name;
        std::string authReply;
        bool delivered;
        std::string page;
    };
    const Case kCases[] = {
        {"accepted", "235 2.7.0 ok\r\n", true, ""},
        {"refused", "535 5.7.8 <bad> & \"credentials\"\r\n", false,
         "Last error was 20005.<br>\r\nLastCommandResponse was &quot;535 5.7.8 &lt;bad&gt; "
         "&amp; &quot;credentials&quot;&quot;."},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<PeerStep> script = {{"", "220 relay\r\n"},
                                        {"EHLO *", "250-relay\r\n250 AUTH PLAIN\r\n"},
                                        {login, row.authReply}};
        if (row.delivered) {
            script.push_back({"MAIL FROM:<noreply@site.example>", "250 ok\r\n"});
            script.push_back({"RCPT TO:<ann@example.org>", "250 ok\r\n"});
            script.push_back({"DATA", "354 go ahead\r\n"});
            script.push_back({larkpost::test::kEndOfData, "250 queued\r\n"});
        }
        script.push_back({"QUIT", "221 bye\r\n"});
        ScriptedSmtpPeer relay(script);
        ASSERT_TRUE(relay.UseTls({certificate.certificateFile, certificate.keyFile, true}));
        ASSERT_TRUE(relay.Start("127.0.0.1", 0));
        ASSERT_TRUE(StartWith("server = localhost:" + std::to_string(relay.Port()) +
                              "\ntls = implicit\ntls-ca-file = " + ca.CaFile() +
                              "\nauth-user = ann@site.example\nauth-password-file = " +
                              m_secondFile + "\nsender = noreply@site.example\n"));
        const auto request = Post({{"from", "visitor@example.net"}});
        ASSERT_TRUE(relay.WaitForEnd());
        EXPECT_TRUE(relay.TlsEstablished()) << request->Body();
        EXPECT_EQ(relay.ServerNameSent(), "localhost");
        EXPECT_TRUE(relay.Mismatches().empty());
        if (row.delivered) {
            EXPECT_EQ(request->Redirect(), "http://example.org/thanks");
            EXPECT_NE(relay.Received().find("\r\nReply-To: visitor@example.net\r\n"),
                      std::string::npos);
        } else {
            EXPECT_EQ(request->Redirect(), "");
            EXPECT_NE(request->Body().find("An error occurred while sending the email."),
                      std::string::npos);
            EXPECT_NE(request->Body().find(row.page), std::string::npos) << request->Body();
            EXPECT_EQ(relay.Received().find("MAIL FROM"), std::string::npos);
            EXPECT_EQ(request->Body().find("app password"), std::string::npos);
        }
        std::remove(m_path.c_str());
    }
}

// What the relay needs at start-up stops the load when it can't be had:
// the trusted certificates, and a password file others may read.
TEST_F(PolicySend, RelayLoadErrorsNameTheirLine) {
    m_secondFile = WriteFile("pw\n");
    chmod(m_secondFile.c_str(), 0644);
    struct Case {
        const char* name;
        std::string policy;
        std::string stderrPart;
    };
    const Case kCases[] = {
        {"a CA file that is not there",
         "server = smtp.example.org:587\ntls-ca-file = /nonexistent/ca.pem\n",
         ", line 2: tls-ca-file /nonexistent/ca.pem: cannot load them: "},
        {"a CA file with no certificate", "server = a:465\ntls-ca-file = " + m_secondFile + "\n",
         ", line 2: tls-ca-file " + m_secondFile + ": cannot load them: "},
        {"a password others may read",
         "server = a:587\nauth-user = ann\nauth-password-file = " + m_secondFile + "\n",
         ", line 3: auth-password-file " + m_secondFile +
             ": others than its owner may read it (mode 0644)"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        testing::internal::CaptureStderr();
        CFormMailExtension fresh;
        const std::string path = WriteFile(row.policy);
        setenv(larkpost::kPolicyVariable, path.c_str(), 1);
        HSE_VERSION_INFO version;
        EXPECT_FALSE(fresh.GetExtensionVersion(&version));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.rfind("larkpost: policy " + path + row.stderrPart, 0), 0u) << said;
        std::remove(path.c_str());
    }
}

}  // namespace
