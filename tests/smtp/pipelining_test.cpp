// The envelope pipelined on the wire against a scripted peer that offers
// PIPELINING after EHLO: MAIL FROM, the RCPT TOs and DATA (RSET first on a
// session's next mail) in one write, the peer holding every reply back until
// the last command has arrived; refusals of MAIL, of one RCPT and of DATA
// within the group, with the first refusal reported and nothing of the data
// sent; the group's replies split at every byte; and a server that does not
// offer PIPELINING, which gets one command at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/mail_message.h"
#include "platform/last_error.h"
#include "smtp/secure_session.h"
#include "tests/smtp/client_probe.h"
#include "tests/smtp/transfer_support.h"

namespace {

using namespace transfer_support;
using larkpost::test::kEndOfData;

constexpr char kPipeliningEhlo[] = "250-test\r\n250-8BITMIME\r\n250 PIPELINING\r\n";
constexpr char kPlainEhlo[] = "250-test\r\n250 8BITMIME\r\n";

// The EHLO line this machine's client sends over loopback.
std::string EhloLine() {
    return "EHLO" + HeloLine().substr(4);
}

// Greeting, EHLO answered with `ehloReply`, then the rows.
std::vector<PeerStep> Opening(const char* ehloReply, std::vector<PeerStep> rows) {
    std::vector<PeerStep> script = {{"", "220 ready\r\n"}, {"EHLO *", ehloReply}};
    script.insert(script.end(), rows.begin(), rows.end());
    return script;
}

// The envelope's commands, each awaited with no reply of its own, the last
// one answered with `replies`, all of them at once.
std::vector<PeerStep> HeldEnvelope(bool reset, const std::string& replies, PeerFault fault = {},
                                   std::vector<size_t> cuts = {}) {
    std::vector<PeerStep> rows;
    if (reset) {
        rows.push_back({"RSET", ""});
    }
    rows.push_back({"MAIL FROM:<a@x>", ""});
    rows.push_back({"RCPT TO:<t1@x>", ""});
    rows.push_back({"RCPT TO:<t2@y>", ""});
    rows.push_back({"DATA", replies, fault, 1, std::move(cuts)});
    return rows;
}

void Fill(CMailMessage& message) {
    message.From = CMailAddress(CString(), CString("a@x"));
    AddTo(message, RecipientKind::To, "t1@x");
    AddTo(message, RecipientKind::Cc, "t2@y");
    message.SetBody(CString("Hi"));
}

const std::string kEnvelope = "MAIL FROM:<a@x>\r\nRCPT TO:<t1@x>\r\nRCPT TO:<t2@y>\r\nDATA\r\n";
const std::string kStream = std::string(kHeader) + "Hi\r\n.\r\n";

struct Exchange {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string response;
    BOOL connectedAfter = FALSE;  // after the transfer, before Disconnect
    std::string sent;             // after EHLO
    std::vector<std::string> mismatches;
};

// Opens the session with EHLO, runs one transfer (the next one of a session
// when `again`), reads the code and text at once, disconnects.
Exchange Transfer(const CMailMessage& message, std::vector<PeerStep> script, bool again = false) {
    ScriptedSmtpPeer peer(std::move(script));
    EXPECT_TRUE(peer.Start());
    ClientProbe client;
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.Port(), larkpost::SessionOptions{}));
    Exchange run;
    run.ok = again ? client.TransferAnotherMessage(message) : client.TransferMessage(message);
    run.error = GetLastError();
    run.response = client.GetLastCommandResponse().Str();
    run.connectedAfter = client.IsConnected();
    client.Disconnect();
    EXPECT_TRUE(peer.WaitForEnd());
    run.sent = peer.Received();
    const std::string ehlo = EhloLine();
    EXPECT_EQ(run.sent.substr(0, ehlo.size()), ehlo);
    run.sent.erase(0, ehlo.size());
    run.mismatches = peer.Mismatches();
    return run;
}

TEST(Pipelining, TheEnvelopeGoesInOneWriteBeforeAnyReply) {
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "next mail of a session: RSET leads" : "first mail");
        FixedHeaderMessage message;
        Fill(message);
        const std::string replies = std::string(again ? "250 reset\r\n" : "") +
                                    "250 sender ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n";
        std::vector<PeerStep> rows = HeldEnvelope(again, replies);
        rows.push_back({kEndOfData, "250 queued\r\n"});
        rows.push_back({"QUIT", "221 bye\r\n"});
        const Exchange run = Transfer(message, Opening(kPipeliningEhlo, rows), again);
        EXPECT_TRUE(run.ok) << run.response;
        EXPECT_EQ(run.sent, (again ? "RSET\r\n" : "") + kEnvelope + kStream + "QUIT\r\n");
        EXPECT_TRUE(run.mismatches.empty());
    }
}

TEST(Pipelining, RefusalsWithinTheGroup) {
    struct Case {
        const char* name;
        std::string replies;
        std::string response;  // the first refusal's text
        bool dropped;          // DATA accepted all the same: left without the end mark
    };
    const Case kCases[] = {
        {"MAIL refused",
         "550 5.7.1 sender refused\r\n503 5.5.1 sender first\r\n503 5.5.1 sender first\r\n"
         "503 5.5.1 no recipients\r\n",
         "550 5.7.1 sender refused", false},
        {"one RCPT refused, DATA refused",
         "250 ok\r\n550 5.1.1 <t1@x> no such user\r\n250 ok\r\n554 5.5.1 not now\r\n",
         "550 5.1.1 <t1@x> no such user", false},
        {"one RCPT refused, DATA accepted all the same",
         "250 ok\r\n250 ok\r\n550 5.1.1 <t2@y> no such user\r\n354 go ahead\r\n",
         "550 5.1.1 <t2@y> no such user", true},
        {"DATA refused", "250 ok\r\n250 ok\r\n250 ok\r\n451 4.3.0 try later\r\n",
         "451 4.3.0 try later", false},
        {"a multi-line refusal",
         "250 ok\r\n550-5.1.1 no\r\n550 5.1.1 such user\r\n250 ok\r\n554 no\r\n",
         "550-5.1.1 no\r\n550 5.1.1 such user", false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        Fill(message);
        std::vector<PeerStep> rows = HeldEnvelope(false, row.replies);
        if (!row.dropped) {
            rows.push_back({"QUIT", "221 bye\r\n"});
        }
        const Exchange run = Transfer(message, Opening(kPipeliningEhlo, rows));
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_BAD_COMMAND));
        EXPECT_EQ(run.response, row.response);
        EXPECT_EQ(run.connectedAfter, row.dropped ? FALSE : TRUE);
        // Nothing of the data: QUIT follows the group, or nothing at all.
        EXPECT_EQ(run.sent, kEnvelope + (row.dropped ? "" : "QUIT\r\n"));
        EXPECT_TRUE(run.mismatches.empty());
    }
}

// An address with a line break stops the transfer before any command of the
// group is written, wherever it stands.
TEST(Pipelining, AnAddressWithALineBreakSendsNothing) {
    for (const char* address : {"t\r@x", "t\n@x", "t\r\n@x"}) {
        SCOPED_TRACE(address);
        FixedHeaderMessage message;
        Fill(message);
        AddTo(message, RecipientKind::Bcc, address);
        const Exchange run = Transfer(message, Opening(kPipeliningEhlo, {{"QUIT", "221 bye\r\n"}}));
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_INVALID_DATA));
        EXPECT_EQ(run.sent, "QUIT\r\n");
    }
}

// The group's replies, a multi-line one among them, cut at every byte.
TEST(Pipelining, RepliesSplitAnywhereReadTheSame) {
    const std::string replies = "250-sender\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n";
    for (size_t cut = 1; cut < replies.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        FixedHeaderMessage message;
        Fill(message);
        std::vector<PeerStep> rows = HeldEnvelope(false, replies, PeerFault::Split, {cut});
        rows.push_back({kEndOfData, "250 queued\r\n"});
        rows.push_back({"QUIT", "221 bye\r\n"});
        const Exchange run = Transfer(message, Opening(kPipeliningEhlo, rows));
        EXPECT_TRUE(run.ok) << run.response;
        EXPECT_EQ(run.sent, kEnvelope + kStream + "QUIT\r\n");
    }
}

// An envelope longer than one group goes in groups, every reply read in order.
TEST(Pipelining, ALongEnvelopeGoesInGroups) {
    constexpr int kRecipients = 150;
    FixedHeaderMessage message;
    message.From = CMailAddress(CString(), CString("a@x"));
    std::vector<PeerStep> rows = {{"MAIL FROM:<a@x>", "250 ok\r\n"}};
    std::string envelope = "MAIL FROM:<a@x>\r\n";
    for (int i = 0; i < kRecipients; ++i) {
        const std::string address = "r" + std::to_string(i) + "@x";
        AddTo(message, RecipientKind::To, address.c_str());
        rows.push_back({"RCPT TO:<" + address + ">", "250 ok\r\n"});
        envelope += "RCPT TO:<" + address + ">\r\n";
    }
    message.SetBody(CString("Hi"));
    rows.push_back({"DATA", "354 go ahead\r\n"});
    rows.push_back({kEndOfData, "250 queued\r\n"});
    rows.push_back({"QUIT", "221 bye\r\n"});
    const Exchange run = Transfer(message, Opening(kPipeliningEhlo, rows));
    EXPECT_TRUE(run.ok) << run.response;
    EXPECT_EQ(run.sent, envelope + "DATA\r\n" + kStream + "QUIT\r\n");
}

// Without PIPELINING in the EHLO reply, each command waits for its reply: a
// refused MAIL FROM is followed by QUIT, never by the recipients.
TEST(Pipelining, AServerWithoutItGetsOneCommandAtATime) {
    FixedHeaderMessage message;
    Fill(message);
    const Exchange run = Transfer(
        message,
        Opening(kPlainEhlo, {{"MAIL FROM:<a@x>", "550 refused\r\n"}, {"QUIT", "221 bye\r\n"}}));
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.response, "550 refused");
    EXPECT_EQ(run.sent, "MAIL FROM:<a@x>\r\nQUIT\r\n");
    EXPECT_TRUE(run.mismatches.empty());
}

// An empty sender is the null reverse-path (RFC 5321 4.5.5), as an
// auto-reply's envelope has it so that nothing bounces back: "MAIL FROM:<>",
// pipelined or one command at a time.
TEST(Pipelining, AnEmptySenderGoesAsTheNullReversePath) {
    for (const bool pipelined : {true, false}) {
        SCOPED_TRACE(pipelined ? "pipelined" : "one command at a time");
        FixedHeaderMessage message;
        Fill(message);
        message.From = CMailAddress(CString("Forms"), CString(""));
        std::vector<PeerStep> rows;
        if (pipelined) {
            rows = {{"MAIL FROM:<>", ""},
                    {"RCPT TO:<t1@x>", ""},
                    {"RCPT TO:<t2@y>", ""},
                    {"DATA", "250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n"}};
        } else {
            rows = {{"MAIL FROM:<>", "250 ok\r\n"},
                    {"RCPT TO:<t1@x>", "250 ok\r\n"},
                    {"RCPT TO:<t2@y>", "250 ok\r\n"},
                    {"DATA", "354 go ahead\r\n"}};
        }
        rows.push_back({kEndOfData, "250 queued\r\n"});
        rows.push_back({"QUIT", "221 bye\r\n"});
        const Exchange run =
            Transfer(message, Opening(pipelined ? kPipeliningEhlo : kPlainEhlo, rows));
        EXPECT_TRUE(run.ok) << run.response;
        EXPECT_EQ(run.sent.substr(0, 14), "MAIL FROM:<>\r\n");
        EXPECT_TRUE(run.mismatches.empty());
    }
}

// One reply is read for each command: a reply no command asked for puts the
// session out of step (it would pass for the next command's), so the
// transfer fails with it, and where the server waits for data it gets none.
TEST(Pipelining, AReplyNoCommandAskedForEndsTheTransfer) {
    struct Case {
        const char* name;
        const char* ehlo;
        std::vector<PeerStep> rows;
        std::string response;
        BOOL connectedAfter;
        std::string sent;
    };
    const Case kCases[] = {
        // 250 250 250 354 and one more, the data to be answered 554.
        {"pipelined: one reply too many before the data", kPipeliningEhlo,
         [] {
             std::vector<PeerStep> rows =
                 HeldEnvelope(false, "250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n250 ok\r\n");
             rows.push_back({kEndOfData, "554 5.7.1 refused\r\n"});
             return rows;
         }(),
         "250 ok", FALSE, kEnvelope},
        {"pipelined: a reply after the final one", kPipeliningEhlo,
         [] {
             std::vector<PeerStep> rows =
                 HeldEnvelope(false, "250 ok\r\n250 ok\r\n250 ok\r\n354 go ahead\r\n");
             rows.push_back({kEndOfData, "250 queued\r\n554 5.7.1 refused\r\n"});
             rows.push_back({"QUIT", "221 bye\r\n"});
             return rows;
         }(),
         "554 5.7.1 refused", TRUE, kEnvelope + kStream + "QUIT\r\n"},
        {"one at a time: MAIL answered twice",
         kPlainEhlo,
         {{"MAIL FROM:<a@x>", "250 ok\r\n250 again\r\n"}, {"QUIT", "221 bye\r\n"}},
         "250 again",
         TRUE,
         "MAIL FROM:<a@x>\r\nQUIT\r\n"},
        {"one at a time: a reply after DATA's 354",
         kPlainEhlo,
         {{"MAIL FROM:<a@x>", "250 ok\r\n"},
          {"RCPT TO:<t1@x>", "250 ok\r\n"},
          {"RCPT TO:<t2@y>", "250 ok\r\n"},
          {"DATA", "354 go ahead\r\n250 ok\r\n"}},
         "250 ok",
         FALSE,
         kEnvelope},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FixedHeaderMessage message;
        Fill(message);
        const Exchange run = Transfer(message, Opening(row.ehlo, row.rows));
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_BAD_COMMAND));
        EXPECT_EQ(run.response, row.response);
        EXPECT_EQ(run.connectedAfter, row.connectedAfter);
        EXPECT_EQ(run.sent, row.sent);
    }
}

}  // namespace
