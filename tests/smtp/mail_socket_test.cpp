// The socket wrapper on its own: closing, readability around the peer's
// close, sending through interruptions and to a peer that has gone.
#include "smtp/mail_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::test::PeerFault;
using larkpost::test::ScriptedSmtpPeer;

// CMailSocket is driven directly here, against scripted peers and bare system sockets, with no
// SMTP client above it. Close resets Handle to INVALID_SOCKET, which makes repeating it harmless.
// IsReadable answers at once while WaitReadable blocks up to a limit, and both return success
// separately from the answer. SendBytes has to finish the whole buffer or return FALSE with the
// reason in the last error, and the last three tests press it with signals, a reset and a peer
// that never reads.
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
    // The 300 ms of quiet give the first check a connection that is open but has nothing to read;
    // the close then ends the wait below.
    ScriptedSmtpPeer peer({{"", "", PeerFault::Pause, 300}, {"", "", PeerFault::Close}});
    ASSERT_TRUE(peer.Start());
    CMailSocket socket;
    ASSERT_TRUE(socket.Create());
    ASSERT_TRUE(socket.Connect("127.0.0.1", peer.Port()));
    BOOL readable = TRUE;
    long long ms = ElapsedMs([&] { EXPECT_TRUE(socket.IsReadable(readable)); });
    EXPECT_FALSE(readable);
    // Well under the 300 ms pause, so IsReadable can't have waited for the close.
    EXPECT_LT(ms, 100);
    ASSERT_TRUE(socket.WaitReadable(5000, readable));
    EXPECT_TRUE(readable) << "the close counts as readable";
    char byte = 0;
    // Zero is the orderly end of the stream, as with recv, and not an error.
    EXPECT_EQ(socket.Receive(&byte, 1), 0);
}

// Every byte arrives although signals keep interrupting the sender, and a
// send to a peer that has gone is a failed send, not a SIGPIPE.
TEST(Socket, SendBytesDeliversEverythingThroughInterruptions) {
    struct sigaction action {};
    // The handler must exist though it does nothing: by default SIGUSR1 ends the process, and an
    // ignored signal would not interrupt send.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;                   // no restart: send returns early
    sigaction(SIGUSR1, &action, nullptr);  // left in place: a late signal must do no harm

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small = 4096;
    // A small send buffer makes the sender block again and again over the 4 MiB, which gives the
    // signals calls to interrupt.
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The term i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern from block to
        // block: byte 0 is 0 and byte 4096 is 1. A block lost, doubled or moved therefore shows
        // up.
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
    // Signals are aimed at this thread, the one that calls SendBytes; sent to the process, they
    // could land on another.
    const pthread_t sender = pthread_self();
    std::thread interrupter([&] {
        while (!done) {
            pthread_kill(sender, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    CMailSocket socket;
    // The wrapper takes over this end and closes it in Close; the other end stays with the test,
    // which closes it by hand.
    socket.Handle = pair[0];
    EXPECT_TRUE(socket.SendBytes(data.data(), static_cast<int>(data.size())));
    done = true;
    interrupter.join();
    // Closing comes before the reader is joined, since its loop ends only when recv reports the
    // end of the stream.
    socket.Close();
    reader.join();
    close(pair[1]);
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print 4 MiB of bytes.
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
    // A send may still succeed before the reset is noticed, so it is repeated for up to 50 x 10
    // ms. The loop stops at the first failure, whose code is checked below.
    for (int i = 0; i < 50 && sent; ++i) {
        sent = socket.SendBytes(line.data(), static_cast<int>(line.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

TEST(Socket, SendingToAPeerThatStopsReadingEndsAtTheStallBound) {
    // A listener whose connections are never accepted nor read: once the
    // buffers are full, no send can make progress.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The port was left at zero for the system to choose, so the chosen one is read back into the
    // same structure.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    CMailSocket stalled;
    // Limits the time without progress, so the test needn't sit through a longer default.
    stalled.SendStallMs = 500;
    ASSERT_TRUE(stalled.Create());
    ASSERT_TRUE(stalled.Connect("127.0.0.1", ntohs(address.sin_port)));
    const std::string block(1 << 20, 'x');
    const auto started = std::chrono::steady_clock::now();
    BOOL sent = TRUE;
    // Up to 256 MiB is offered, far more than the socket buffers are expected to hold, so a send
    // stalls before the loop runs out.
    for (int i = 0; i < 256 && sent; ++i) {
        sent = stalled.SendBytes(block.data(), static_cast<int>(block.size()));
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(sent);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAETIMEDOUT));
    EXPECT_LT(waited, std::chrono::seconds(30));
    close(listener);
}

}  // namespace
