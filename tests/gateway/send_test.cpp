// The Send command through the dispatch, with a fake request and a scripted
// mail server on port 25 of its own loopback address: the order of the
// checks, what the message carries, and each failure page with its number
// and text. Port 25 needs root; without it the tests that need a mail server
// are skipped, and those that expect no connection run against an address
// where nothing listens. The zero-byte refusals need no root: their mail
// server is the policy's relay on a free port, which counts connections.
#include <gtest/gtest.h>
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
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::AcceptingScript;
using larkpost::test::kEndOfData;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;

using Fields = larkpost::test::FormFields;

// The nine fields of a complete form, with `changes` applied.
std::string FormBody(const Fields& changes) {
    return larkpost::test::FormBody({{"server", "127.0.0.1"},
                                     {"to", "to@example.org"},
                                     {"cc", ""},
                                     {"bcc", ""},
                                     {"from", "me@example.org"},
                                     {"subject", "Hello"},
                                     {"body", "Line one\r\n.dot line"},
                                     {"subjectprefix", ""},
                                     {"okpage", "http://example.org/thanks"}},
                                    changes);
}

class SendCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }

    // Posts the form to the extension and returns the answered request.
    std::unique_ptr<FakeRequest> Post(const Fields& changes) {
        auto request = std::make_unique<FakeRequest>("POST", "Send", FormBody(changes));
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    CFormMailExtension extension;
};

// The tests whose mail server listens on port 25.
class SendCommandToAPeer : public SendCommand {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            LARKPOST_CANNOT_RUN("the mail server's port is 25, which needs root");
        }
        SendCommand::SetUp();
    }
};

// As root a peer listens on the server's address and counts that nothing
// connected; without root nothing listens there, so a connection attempt
// would answer page 111 instead of the field's own page.
TEST_F(SendCommand, ChecksFieldsInOrderBeforeAnyConnection) {
    struct Case {
        const char* name;
        Fields changes;
        UINT page;
    };
    const Case kCases[] = {
        {"all three empty: the server check wins",
         {{"server", ""}, {"okpage", ""}, {"from", ""}},
         IDR_HTML_NO_SERVER},
        {"server given, okpage and from empty", {{"okpage", ""}, {"from", ""}}, IDR_HTML_NO_OKPAGE},
        {"okpage that would split the redirect",
         {{"okpage", "http://x/\r\nSet-Cookie: a=b"}},
         IDR_HTML_NO_OKPAGE},
        {"okpage with a bare CR", {{"okpage", "http://x/\rSet-Cookie: a=b"}}, IDR_HTML_NO_OKPAGE},
        {"okpage with a bare LF", {{"okpage", "http://x/\nSet-Cookie: a=b"}}, IDR_HTML_NO_OKPAGE},
        {"okpage with a DEL byte", {{"okpage", "http://x/\x7F"}}, IDR_HTML_NO_OKPAGE},
        {"okpage of blanks only", {{"okpage", "   "}}, IDR_HTML_NO_OKPAGE},
        {"okpage one byte past the redirect's bound",
         {{"okpage", "/" + std::string(larkpost::kMaxRedirectUrlBytes, 'a')}},
         IDR_HTML_NO_OKPAGE},
        {"from empty", {{"from", ""}}, IDR_HTML_NO_FROM},
        {"no recipient field", {{"to", ""}}, IDR_HTML_NO_RECIPIENTS},
        {"separators and blanks only",
         {{"to", " ; , ;"}, {"cc", " "}, {"bcc", "<>"}},
         IDR_HTML_NO_RECIPIENTS},
    };
    std::optional<ScriptedSmtpPeer> peer;
    if (geteuid() == 0) {
        peer.emplace(AcceptingScript(1));
        ASSERT_TRUE(peer->Start("127.0.0.21", 25));
    }
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        Fields changes = row.changes;
        if (!changes.count("server")) {
            changes["server"] = "127.0.0.21";
        }
        const auto request = Post(changes);
        EXPECT_EQ(request->StatusCode(), 200);
        EXPECT_EQ(request->Body(), LoadHtmlPage(row.page).Str());
        EXPECT_EQ(request->Redirect(), "");
    }
    if (peer) {
        peer->Stop();
        EXPECT_EQ(peer->ConnectionCount(), 0);
    }
}

// The tests whose mail server is a relay the policy names, on a free port:
// they need no privilege. The peer counts every connection made to it.
class SendCommandToARelay : public SendCommand {
  protected:
    void SetUp() override {
        ASSERT_TRUE(peer.Start("127.0.0.1", 0));
        m_path = testing::TempDir() + "larkpost-relay-XXXXXX";
        const int fd = mkstemp(m_path.data());
        ASSERT_GE(fd, 0);
        const std::string text = "server = 127.0.0.1:" + std::to_string(peer.Port()) + "\n";
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        ASSERT_TRUE(written);
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        SendCommand::SetUp();
    }
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }

    ScriptedSmtpPeer peer{AcceptingScript(1)};
    std::string m_path;
};

// A zero byte in any field (a browser sends it as %00) would end that
// field's text early: the request is refused whole, and nothing is sent.
// Cut at the zero byte, each field would be one the relay takes.
TEST_F(SendCommandToARelay, AZeroByteInAnyFieldIsRefusedBeforeAnyConnection) {
    for (const char* field : {"body", "subject", "to", "okpage", "from", "server"}) {
        SCOPED_TRACE(field);
        Fields changes;
        changes[field] = (std::string(field) == "server" ? "127.0.0.1" : "a@example.org") +
                         std::string(1, '\0') + "rest";
        const auto request = Post(changes);
        EXPECT_EQ(request->StatusCode(), 400);
        EXPECT_EQ(request->Body().rfind("<HEAD><TITLE>HTTP Error 400</TITLE></HEAD>", 0), 0u)
            << request->Body();
        EXPECT_EQ(request->Redirect(), "");
    }
    // The same form without the zero byte is delivered: the peer is reachable.
    EXPECT_EQ(Post({})->Redirect(), "http://example.org/thanks");
    ASSERT_TRUE(peer.WaitForEnd());
    peer.Stop();
    EXPECT_EQ(peer.ConnectionCount(), 1);
}

// The session's first command: HELO for 7-bit text as always; EHLO at once
// for 8-bit text, so that it may go as it is where 8BITMIME is offered, and
// HELO after a refused EHLO, with the text then quoted-printable.
TEST_F(SendCommandToARelay, AnEightBitBodyGreetsWithEhloFirst) {
    peer.Stop();
    struct Case {
        const char* name;
        const char* body;
        std::vector<PeerStep> opening;
        const char* mailFrom;
    };
    const Case kCases[] = {
        {"7-bit text keeps HELO", "plain text", {{"HELO *", "250 hello\r\n"}},
         "MAIL FROM:<me@example.org>"},
        {"8-bit text with 8BITMIME",
         "Gr\xC3\xBC\xC3\x9F" "e",
         {{"EHLO *", "250-test\r\n250 8BITMIME\r\n"}},
         "MAIL FROM:<me@example.org> BODY=8BITMIME"},
        {"8-bit text, EHLO refused",
         "Gr\xC3\xBC\xC3\x9F" "e",
         {{"EHLO *", "502 no\r\n"}, {"HELO *", "250 hello\r\n"}},
         "MAIL FROM:<me@example.org>"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<PeerStep> script = {{"", "220 test ESMTP\r\n"}};
        script.insert(script.end(), row.opening.begin(), row.opening.end());
        script.push_back({row.mailFrom, "250 sender ok\r\n"});
        script.push_back({"RCPT TO:*", "250 recipient ok\r\n"});
        script.push_back({"DATA", "354 go ahead\r\n"});
        script.push_back({kEndOfData, "250 queued\r\n"});
        script.push_back({"QUIT", "221 bye\r\n"});
        ScriptedSmtpPeer scripted(script);
        ASSERT_TRUE(scripted.Start("127.0.0.1", peer.Port()));
        EXPECT_EQ(Post({{"body", row.body}})->Redirect(), "http://example.org/thanks");
        ASSERT_TRUE(scripted.WaitForEnd());
        scripted.Stop();
        EXPECT_EQ(scripted.Mismatches(), std::vector<std::string>()) << scripted.Received();
    }
}

TEST_F(SendCommandToAPeer, DeliversAndRedirectsToTheOkPage) {
    ScriptedSmtpPeer peer(AcceptingScript(3));
    ASSERT_TRUE(peer.Start("127.0.0.22", 25));
    const auto request = Post({{"server", "127.0.0.22"},
                               {"to", "Ann <ann@example.org>, >broken<, after@example.org"},
                               {"cc", ""},
                               {"bcc", "hidden@example.org; second@example.org"},
                               {"from", "Me <me@example.org>"},
                               {"subjectprefix", "[web] "},
                               {"okpage", "not a url, but taken as it is"}});
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(request->Redirect(), "not a url, but taken as it is");
    EXPECT_EQ(request->Body(), "");

    const std::string sent = peer.Received();
    // The sender is the whole from field; the malformed entry ends the To
    // list but keeps the recipient before it; Bcc recipients are offered too.
    EXPECT_NE(sent.find("MAIL FROM:<Me <me@example.org>>\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("RCPT TO:<ann@example.org>\r\nRCPT TO:<hidden@example.org>\r\n"
                        "RCPT TO:<second@example.org>\r\nDATA\r\n"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("after@example.org"), std::string::npos);
    EXPECT_NE(sent.find("\r\nTo: Ann <ann@example.org>\r\nSubject: [web] Hello\r\n"),
              std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("hidden@example.org", sent.find("DATA\r\n")), std::string::npos);
    EXPECT_NE(sent.find("\r\n\r\nLine one\r\n..dot line\r\n.\r\nQUIT\r\n"), std::string::npos)
        << sent;
}

// The okpage goes to the host exactly as decoded, blanks included, up to the
// redirect's bound.
TEST_F(SendCommandToAPeer, OkPageIsRedirectedToExactlyAsDecoded) {
    for (const std::string& okpage :
         {std::string("  /padded page  "), std::string(larkpost::kMaxRedirectUrlBytes, 'a')}) {
        SCOPED_TRACE(okpage.substr(0, 20));
        ScriptedSmtpPeer peer(AcceptingScript(1));
        ASSERT_TRUE(peer.Start("127.0.0.142", 25));
        const auto request = Post({{"server", "127.0.0.142"}, {"okpage", okpage}});
        ASSERT_TRUE(peer.WaitForEnd());
        EXPECT_EQ(request->Redirect(), okpage);
        peer.Stop();
    }
}

TEST_F(SendCommandToAPeer, SubjectIsPrefixThenSubject) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* subject;
        const char* line;
    };
    const Case kCases[] = {
        {"no prefix", "", "Hello", "\r\nSubject: Hello\r\n"},
        {"prefix and subject", "[form]", "Hello", "\r\nSubject: [form]Hello\r\n"},
        {"prefix alone", "[form]", "", "\r\nSubject: [form]\r\n"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        ScriptedSmtpPeer peer(AcceptingScript(1));
        ASSERT_TRUE(peer.Start("127.0.0.23", 25));
        const auto request = Post(
            {{"server", "127.0.0.23"}, {"subjectprefix", row.prefix}, {"subject", row.subject}});
        ASSERT_TRUE(peer.WaitForEnd());
        EXPECT_NE(peer.Received().find(row.line), std::string::npos) << peer.Received();
        EXPECT_EQ(request->Redirect(), "http://example.org/thanks");
        peer.Stop();
    }
}

TEST_F(SendCommandToAPeer, RefusedRecipientGivesTheDeliveryPage) {
    ScriptedSmtpPeer peer({{"", "220 test ESMTP\r\n"},
                           {"HELO *", "250 hello\r\n"},
                           {"MAIL FROM:*", "250 ok\r\n"},
                           {"RCPT TO:*", "550 <to@example.org>: no such user & \"gone\"\r\n"},
                           {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start("127.0.0.24", 25));
    const auto request = Post({{"server", "127.0.0.24"}});
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(request->Redirect(), "");
    EXPECT_EQ(request->Body(), FormatHtmlPage(IDR_HTML_SEND_FAILED, "22",
                                              "550 <to@example.org>: no such user & \"gone\"")
                                   .Str());
    EXPECT_NE(request->Body().find("550 &lt;to@example.org&gt;: no such user &amp; &quot;gone"),
              std::string::npos);
    EXPECT_EQ(peer.Received().find("DATA"), std::string::npos);
    EXPECT_NE(peer.Received().find("QUIT\r\n"), std::string::npos);
}

TEST_F(SendCommand, FailedConnectionGivesTheConnectionPage) {
    struct Case {
        const char* name;
        const char* server;
        const char* number;
    };
    const Case kCases[] = {
        {"a name that can't be resolved", "no-such-host.invalid", "10022"},
        {"nothing listening", "127.0.0.25", "10061"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = Post({{"server", row.server}});
        EXPECT_EQ(request->Body(), FormatHtmlPage(IDR_HTML_CONNECT_FAILED, row.number, "").Str());
        EXPECT_EQ(request->Redirect(), "");
    }
}

}  // namespace
