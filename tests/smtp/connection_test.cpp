// Opening and closing the SMTP exchange, and the socket under it, against a
// scripted peer: what is sent, the codes, and what LastCommandResponse holds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;
using larkpost::test::UnusedLoopbackPort;

constexpr DWORD kUntouched = 4242;

TEST(Connection, GreetsWithHeloAndLeavesWithQuit) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(client.IsConnected());

    SetLastError(kUntouched);
    EXPECT_TRUE(client.Disconnect());
    EXPECT_EQ(GetLastError(), kUntouched);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.Handle(), INVALID_SOCKET);

    EXPECT_FALSE(client.Disconnect()) << "a second Disconnect sends nothing";
    EXPECT_EQ(GetLastError(), kUntouched);
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
    EXPECT_TRUE(peer.Mismatches().empty());
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
}

TEST(Connection, TakesAMultiLineGreetingThatArrivesInPieces) {
    const std::string greeting = "220-mail.example ESMTP\r\n220-more text\r\n220 ready\r\n";
    ScriptedSmtpPeer peer({{"", greeting, PeerFault::Split, 50, {10, 24, 25, 40}},
                           {"HELO *", "250 hello\r\n"},
                           {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    CMailClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    EXPECT_TRUE(client.Disconnect());
}

TEST(Connection, TheDestructorSendsQuitOnlyWhileConnected) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    {
        CMailClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
    }
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
}

struct Failure {
    const char* name;
    std::vector<PeerStep> script;
    DWORD timeout;
    DWORD error;
    std::string response;
    std::string sent;  // after the connection opened; "HELO" stands for the HELO line
    long long maxMs;
};

// Connect's failure table: the code and text after a failed greeting or HELO,
// with the QUIT that follows answered or not.
TEST(Connection, FailedGreetingOrHeloEndsWithQuit) {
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
        BOOL ok = TRUE;
        const long long ms = ElapsedMs([&] { ok = client.Connect("127.0.0.1", peer.Port()); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), row.response);
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(client.Handle(), INVALID_SOCKET);
        EXPECT_LE(ms, row.maxMs);
        ASSERT_TRUE(peer.WaitForEnd());
        std::string want;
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
    EXPECT_NE(client.Handle(), INVALID_SOCKET);
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
    EXPECT_FALSE(client.Disconnect()) << "not connected: no QUIT";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_EQ(client.Handle(), INVALID_SOCKET);
}

TEST(Connection, AnUnresolvableNameFailsWith10022AndNoConnect) {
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
        EXPECT_TRUE(client.Connect("127.1", peer.Port()));
    }
    {
        CMailClient client;
        EXPECT_TRUE(client.Connect("localhost", peer.Port()));
    }
    ClientProbe broadcast;
    EXPECT_FALSE(broadcast.Connect("255.255.255.255", peer.Port()));
    EXPECT_NE(GetLastError(), static_cast<DWORD>(WSAEINVAL)) << "resolved, then refused";
    EXPECT_GE(GetLastError(), 10000u);
}

// The port the system itself uses, on an address of the loopback network
// of its own (listening there needs root).
TEST(Connection, ReachesAPeerOnPort25OfAGivenAddress) {
    ScriptedSmtpPeer peer(
        {{"", "220 ready\r\n"}, {"HELO *", "250 hello\r\n"}, {"QUIT", "221 bye\r\n"}});
    if (!peer.Start("127.0.25.5", 25)) {
        GTEST_SKIP() << "cannot listen on 127.0.25.5:25 (needs root, and the port free)";
    }
    CMailClient client;
    EXPECT_TRUE(client.Connect("127.0.25.5", 25));
    EXPECT_TRUE(client.Disconnect());
    ASSERT_TRUE(peer.WaitForEnd());
    EXPECT_EQ(peer.Received(), HeloLine() + "QUIT\r\n");
}

TEST(Socket, CloseIsHarmlessTwiceAndWithoutAHandle) {
    CMailSocket never;
    never.Close();
    EXPECT_EQ(never.Handle, INVALID_SOCKET);
    CMailSocket twice;
    ASSERT_TRUE(twice.Create());
    twice.Close();
    twice.Close();
    EXPECT_EQ(twice.Handle, INVALID_SOCKET);
}

TEST(Socket, ReadableAndReceiveAroundThePeersClose) {
    ScriptedSmtpPeer peer({{"", "", PeerFault::Pause, 300}, {"", "", PeerFault::Close}});
    ASSERT_TRUE(peer.Start());
    CMailSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    BOOL readable = TRUE;
    long long ms = ElapsedMs([&] { EXPECT_TRUE(socket.IsReadable(readable)); });
    EXPECT_FALSE(readable);
    EXPECT_LT(ms, 100);
    ASSERT_TRUE(socket.WaitReadable(5000, readable));
    EXPECT_TRUE(readable) << "the close counts as readable";
    char byte = 0;
    EXPECT_EQ(socket.Receive(&byte, 1), 0);
}

// Every byte arrives although signals keep interrupting the sender, and a
// send to a peer that has gone is a failed send, not a SIGPIPE.
TEST(Socket, SendBytesDeliversEverythingThroughInterruptions) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;                   // no restart: send returns early
    sigaction(SIGUSR1, &action, nullptr);  // left in place: a late signal must do no harm

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 7 + i / 4096);
    }
    std::string got;
    std::thread reader([&] {
        char chunk[1500];
        for (;;) {
            const ssize_t n = recv(pair[1], chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
        }
    });
    std::atomic<bool> done{false};
    const pthread_t sender = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sender, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    CMailSocket socket;
    socket.Handle = pair[0];
    EXPECT_TRUE(socket.SendBytes(data.data(), static_cast<int>(data.size())));
    done = true;
    interrupter.join();
    socket.Close();
    reader.join();
    close(pair[1]);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(Socket, SendingToAPeerThatHasGoneFailsWithItsCode) {
    ScriptedSmtpPeer peer({{"", "", PeerFault::Reset}});
    ASSERT_TRUE(peer.Start());
    CMailSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    ASSERT_TRUE(peer.WaitForEnd());
    BOOL sent = TRUE;
    const std::string line = "NOOP\r\n";
    for (int i = 0; i < 50 && sent; ++i) {
        sent = socket.SendBytes(line.data(), static_cast<int>(line.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

}  // namespace
