// Opening and closing the SMTP exchange against a scripted peer: what is
// sent, the codes, and what LastCommandResponse holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;
using larkpost::test::UnusedLoopbackPort;

// Tests script a loopback peer as rows of expected command and reply, let a client connect to it,
// and compare the bytes the peer received with the exact dialogue. A row with an empty command
// makes the peer speak first, which is how the greeting is given. The peer has to be started
// before its port is used, and WaitForEnd comes before Received so that the comparison sees the
// finished exchange. Outcomes are read from the return value, the last error and the stored
// response together; kUntouched is planted as the last error where a test must show that a call
// left it alone.
constexpr DWORD kUntouched = 4242;

TEST(Connection, GreetsWithHeloAndLeavesWithQuit) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(client.IsConnected());

    // Planted after Connect, so the check below speaks for Disconnect alone: a successful one
    // leaves the last error as it found it.
    SetLastError(kUntouched);
    EXPECT_TRUE(client.Disconnect());
    EXPECT_EQ(GetLastError(), kUntouched);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.Handle(), INVALID_SOCKET);

    // The FALSE comes without a code: the last error is still 4242, so a caller can't learn from
    // it why nothing was done.
    EXPECT_FALSE(client.Disconnect()) << "a second Disconnect sends nothing";
    EXPECT_EQ(GetLastError(), kUntouched);
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
    EXPECT_TRUE(peer.Mismatches().empty());
    // The replies that were accepted leave no text behind. In the failure table below, the text of
    // a refused reply does stay.
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
}

// Without a setting the client names itself as HeloLine says (the host's
// fully-qualified name, else "[127.0.0.1]" here); a setting replaces that.
TEST(Connection, HeloGivesTheSettingInsteadOfTheClientsOwnName) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    CMailClient client;
    // The name has to be set before Connect, because HELO is sent inside that call.
    client.SetHeloName("forms.example.org");
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), "HELO forms.example.org\r\nQUIT\r\n");
}

TEST(Connection, TakesAMultiLineGreetingThatArrivesInPieces) {
    const std::string greeting = "220-mail.example ESMTP\r\n220-more text\r\n220 ready\r\n";
    // Counted from the start of the greeting, 10 falls inside the host name, 24 just after the
    // first CR LF, 25 one byte into the second line and 40 one byte into the last. So no piece is
    // a whole reply, and two of the cuts tear a reply code after its first digit.
    ScriptedSmtpPeer peer({{"", greeting, PeerFault::Split, 50, {10, 24, 25, 40}},
                           {"HELO *", "250 hello\r\n"},
                           {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    CMailClient client;
    // Success needs the client to read past both "220-" lines to "220 ready" before it sends HELO;
    // a line left over would be taken for the reply to HELO.
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(client.Disconnect());
}

TEST(Connection, TheDestructorSendsQuitOnlyWhileConnected) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    {
        // Nothing calls Disconnect here, so the QUIT can only come from the destructor. The inner
        // scope makes that happen before WaitForEnd, which would otherwise wait on a client that
        // is still connected.
        CMailClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    }
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
}

struct Failure {
    const char* name;
    std::vector<PeerStep> script;
    // Bounds a single wait for a reply, not the whole of Connect: a silent peer costs it once for
    // the missing reply and once more for the QUIT.
    DWORD timeout;
    DWORD error;
    // The reply's text without its line end, or empty when the last reply waited for never came.
    std::string response;
    std::string sent;  // after the connection opened; "HELO" stands for the HELO line
    long long maxMs;
};

// Connect's failure table: the code and text after a failed greeting or HELO,
// with the QUIT that follows answered or not.
TEST(Connection, FailedGreetingOrHeloEndsWithQuit) {
    // The closing QUIT decides what is left. If it is answered with 221, the first failure stands:
    // 10043 and the text of the refused greeting or HELO. If it fails too, its own result replaces
    // both: 22 with "500 what" when refused, 22 with no text when the peer is silent or gone.
    const std::vector<Failure> kFailures = {
        {"HELO refused, QUIT answered",
         {{"", "220 ready\r\n"}, {"HELO *", "501 bad name\r\n"}, {"QUIT", "221 bye\r\n"}},
         2000,
         10043,
         "501 bad name",
         "HELO,QUIT",
         1500},
        {"HELO refused, QUIT refused",
         {{"", "220 ready\r\n"}, {"HELO *", "501 bad name\r\n"}, {"QUIT", "500 what\r\n"}},
         2000,
         22,
         "500 what",
         "HELO,QUIT",
         1500},
        {"other greeting, QUIT answered",
         {{"", "554 not you\r\n"}, {"QUIT", "221 bye\r\n"}},
         2000,
         10043,
         "554 not you",
         "QUIT",
         1500},
        {"other greeting, then close",
         {{"", "554 not you\r\n", PeerFault::Close}},
         2000,
         22,
         "",
         "",
         1500},
        {"no greeting at all", {{"", "", PeerFault::Silence}}, 800, 22, "", "QUIT", 4000},
        {"HELO never answered",
         {{"", "220 ready\r\n"}, {"HELO *", "", PeerFault::Silence}},
         800,
         22,
         "",
         "HELO,QUIT",
         4000},
    };
    for (const Failure& row : kFailures) {
        SCOPED_TRACE(row.name);
        ScriptedSmtpPeer peer(row.script);
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        client.SetReplyTimeout(row.timeout);
        // Starts as TRUE so that the FALSE checked below must have come from Connect.
        BOOL ok = TRUE;
        const long long ms = ElapsedMs([&] { ok = client.Connect("127.0.0.1", peer.Port()); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), row.response);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.Handle(), INVALID_SOCKET);
        // The limit of 1500 is below one time-out of 2000, so those rows also show that a refusal
        // is not waited out. The silent rows need about 2 x 800 = 1600 of their 4000.
        EXPECT_LE(ms, row.maxMs);
        ASSERT_TRUE(peer.WaitForEnd());
        std::string want;
        // Builds the expected bytes from the row's shorthand: "HELO,QUIT" becomes the HELO line
        // and then QUIT, "QUIT" only the latter, and an empty text means the peer received
        // nothing.
        if (row.sent.find("HELO") != std::string::npos) {
            want += HeloLine();
        }
        if (row.sent.find("QUIT") != std::string::npos) {
            want += "QUIT\r\n";
        }
        EXPECT_EQ(peer.Received(), want);
    }
}

// With the default time-out, a silent server costs the greeting's wait and
// the QUIT's wait: about twice 2000 ms.
TEST(Connection, ASilentServerFailsAfterTwiceTheDefaultTimeout) {
    ScriptedSmtpPeer peer({{"", "", PeerFault::Silence}});
    ASSERT_TRUE(peer.Start());
    CMailClient client;
    BOOL ok = TRUE;
    const long long ms = ElapsedMs([&] { ok = client.Connect("127.0.0.1", peer.Port()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), 22u);
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
    // Two waits of 2000 make 4000. The lower bound allows 100 ms of timer error yet rules out a
    // single wait; the upper one leaves room for a busy machine.
    EXPECT_GE(ms, 3900);
    EXPECT_LE(ms, 7000);
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), "QUIT\r\n");
}

TEST(Connection, ARefusedConnectionSendsNothingAndKeepsTheSocketUntilDestroyed) {
    ClientProbe client;
    SetLastError(kUntouched);
    EXPECT_FALSE(client.Connect("127.0.0.1", UnusedLoopbackPort()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_FALSE(client.IsConnected());
    // A failed connect leaves the socket it created open, unlike a failed greeting or HELO, after
    // which the handle is already gone.
    EXPECT_NE(client.Handle(), INVALID_SOCKET);
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
    EXPECT_FALSE(client.Disconnect()) << "not connected: no QUIT";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
    // Although Disconnect returned FALSE and left the refusal's code in place, it released the
    // handle.
    EXPECT_EQ(client.Handle(), INVALID_SOCKET);
}

TEST(Connection, AnUnresolvableNameFailsWith10022AndNoConnect) {
    // The peer listens only so that its connection count can show that no connect was tried.
    ScriptedSmtpPeer peer({PeerStep("", "220 ready\r\n")});
    ASSERT_TRUE(peer.Start());
    for (const char* name : {"no-such-host.invalid", ""}) {
        SCOPED_TRACE(name);
        ClientProbe client;
        SetLastError(kUntouched);
        EXPECT_FALSE(client.Connect(name, peer.Port()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEINVAL));
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
    }
    EXPECT_EQ(peer.ConnectionCount(), 0);
}

// Text the address conversion reads (shorthand included) is an address; the
// text it rejects, 255.255.255.255 included, goes to the lookup, which makes
// it an address again, so the connect is tried.
TEST(Connection, DottedTextAndTheLookup) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    {
        CMailClient client;
        // In the shorthand the last number fills the remaining bytes, so "127.1" is 127.0.0.1. The
        // client's scope ends before the next one connects, so the two use the peer one after the
        // other.
        EXPECT_TRUE(client.Connect("127.1", peer.Port()));
    }
    {
        CMailClient client;
        EXPECT_TRUE(client.Connect("localhost", peer.Port()));
    }
    ClientProbe broadcast;
    EXPECT_FALSE(broadcast.Connect("255.255.255.255", peer.Port()));
    // 10022 is what a failed lookup gives, as in the test above, so another socket code shows that
    // the connect itself was reached.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(WSAEINVAL)) << "resolved, then refused";
    EXPECT_GE(GetLastError(), 10000u);
}

// An IPv6 literal reaches a server on ::1 alone, and HELO names the
// connection's IPv6 address in RFC 5321's form.
TEST(Connection, AnIPv6LiteralIsReachedAndNamedInHelo) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    // A machine may lack this address, so failing to listen is handled apart here instead of by
    // ASSERT_TRUE as in the other tests.
    if (!peer.Start("::1")) {
        LARKPOST_CANNOT_RUN("cannot listen on ::1 (no IPv6 loopback address here)");
    }
    CMailClient client;
    EXPECT_TRUE(client.Connect("::1", peer.Port()));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer.WaitForEnd());
    // The argument replaces the address literal HeloLine falls back on. The third colon is right:
    // the tag "IPv6:" is followed by the address "::1".
    EXPECT_EQ(peer.Received(), HeloLine("[IPv6:::1]") + "QUIT\r\n");
    EXPECT_TRUE(peer.Mismatches().empty());
}

// The port the system itself uses, on an address of the loopback network
// of its own (listening there needs root).
TEST(Connection, ReachesAPeerOnPort25OfAGivenAddress) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    if (!peer.Start("127.0.25.5", 25)) {
        LARKPOST_CANNOT_RUN("cannot listen on 127.0.25.5:25 (needs root, and the port free)");
    }
    CMailClient client;
    EXPECT_TRUE(client.Connect("127.0.25.5", 25));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
}

}  // namespace
