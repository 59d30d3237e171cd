// The reply reader against a scripted peer: whole replies and the same bytes
// one by one, time-outs, the peer's close, and the two bounds of one reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/socket_errors.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/smtp/client_probe.h"

namespace {

using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;

constexpr DWORD kUntouched = 4242;  // an error value no read sets

struct Read {
    int expected;
    BOOL ok;
    DWORD error;           // after a failed read; kUntouched after a good one
    std::string response;  // LastCommandResponse afterwards
    int code;              // LastReplyCode afterwards
};

struct Case {
    const char* name;
    std::string bytes;  // what the peer sends after the connection opens
    std::vector<Read> reads;
};

const std::string kLong(4994, 'x');

const std::vector<Case> kCases = {
    {"one line", "220 ready\r\n", {{220, TRUE, kUntouched, "", 220}}},
    {"other code", "554 go away\r\n", {{220, FALSE, 10043, "554 go away", 554}}},
    {"multi-line greeting",
     "220-mail.example\r\n220-second line\r\n220 ready\r\n",
     {{220, TRUE, kUntouched, "", 220}}},
    {"multi-line refusal kept whole",
     "554-no\r\n554 never\r\n",
     {{220, FALSE, 10043, "554-no\r\n554 never", 554}}},
    {"four digits read as three", "2501 odd\r\n", {{250, TRUE, kUntouched, "", 250}}},
    {"replies that follow stay for the next read",
     "250 first\r\n251 second\r\n",
     {{250, TRUE, kUntouched, "", 250}, {251, TRUE, kUntouched, "", 251}}},
    {"a refusal after an accepted reply",
     "250-a\r\n250 b\r\n550 no\r\n221 bye\r\n",
     {{250, TRUE, kUntouched, "", 250},
      {250, FALSE, 10043, "550 no", 550},
      {221, TRUE, kUntouched, "550 no", 221}}},
    {"no number", "hello\r\n", {{250, FALSE, 10043, "hello", 0}}},
    {"empty line", "\r\n", {{250, FALSE, 10043, "", 0}}},
    {"NUL inside a reply",
     std::string("554 a\0b\r\n", 9),
     {{250, FALSE, 10043, std::string("554 a\0b", 7), 554}}},
    {"5000 bytes", "250 " + kLong + "\r\n", {{250, TRUE, kUntouched, "", 250}}},
    {"5000 bytes refused", "554 " + kLong + "\r\n", {{250, FALSE, 10043, "554 " + kLong, 554}}},
};

void RunReads(const Case& row, PeerStep step) {
    step.reply = row.bytes;
    ScriptedSmtpPeer peer({step});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Open(peer.Port()));
    for (size_t i = 0; i < row.reads.size(); ++i) {
        const Read& read = row.reads[i];
        SCOPED_TRACE("read " + std::to_string(i));
        SetLastError(kUntouched);
        EXPECT_EQ(client.ExpectReply(read.expected), read.ok);
        EXPECT_EQ(GetLastError(), read.error);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), read.response);
        EXPECT_EQ(client.ReplyCode(), read.code);
    }
    client.Drop();  // the script has no QUIT row
}

// The picohttpparser trick: the same bytes whole, then one by one (short
// cases) or in pieces (long ones), must give the same answers.
TEST(ReplyReader, SameAnswerWholeAndInPieces) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        {
            SCOPED_TRACE("whole");
            RunReads(row, PeerStep{});
        }
        PeerStep pieces;
        pieces.fault = PeerFault::Split;
        pieces.delayMs = 2;
        const size_t step = row.bytes.size() > 100 ? 700 : 1;
        for (size_t at = step; at < row.bytes.size(); at += step) {
            pieces.splitAt.push_back(at);
        }
        SCOPED_TRACE("in pieces");
        RunReads(row, pieces);
    }
}

// A long pause between pieces, within the time-out: the code split from its
// text, and CR and LF in two receives.
TEST(ReplyReader, PiecesWithPausesStillMakeOneReply) {
    const char* const kReplies[] = {"220 ready\r\n", "220-a\r\n220 b\r\n"};
    const std::vector<std::vector<size_t>> kCuts = {{2}, {10}, {6}, {2, 6}};
    for (const char* reply : kReplies) {
        for (const auto& cuts : kCuts) {
            SCOPED_TRACE(std::string(reply) + " cut at " + std::to_string(cuts.front()));
            ScriptedSmtpPeer peer({{"", reply, PeerFault::Split, 300, cuts}});
            ASSERT_TRUE(peer.Start());
            ClientProbe client;
            ASSERT_TRUE(client.Open(peer.Port()));
            EXPECT_TRUE(client.ExpectReply(220));
            EXPECT_EQ(client.ReplyCode(), 220);
            client.Drop();
        }
    }
}

TEST(ReplyReader, DefaultTimeoutIs2000Ms) {
    ClientProbe client;
    EXPECT_EQ(client.ReplyTimeout(), 2000u);
}

struct EndCase {
    const char* name;
    PeerStep step;
    DWORD timeout;
    DWORD error;
    std::string response;
    long long minMs;  // generous bounds around when the read must end
    long long maxMs;
};

// Reads that end without a complete reply: silence (the time-out counts from
// the start), a partial reply then silence, the peer's close (at once), a
// reset, and data dripping slower than the time-out.
TEST(ReplyReader, ReadsThatEndWithoutACompleteReply) {
    const std::vector<EndCase> kEnds = {
        {"silence", {"", "", PeerFault::Silence}, 2000, 10060, "", 1900, 4500},
        {"partial, then silence",
         {"", "220 parti", PeerFault::None},
         1000,
         10060,
         "220 parti",
         900,
         3000},
        {"close without a reply", {"", "", PeerFault::Close}, 2000, 10060, "", 0, 1000},
        {"close after a partial reply",
         {"", "220-a\r\n220 b", PeerFault::Close},
         2000,
         10060,
         "220-a\r\n220 b",
         0,
         1000},
        {"reset", {"", "", PeerFault::Reset}, 2000, 10054, "", 0, 1000},
        {"drip slower than the time-out",
         {"", "220 ok\r\n", PeerFault::Drip, 900},
         300,
         10060,
         "2",
         250,
         2000},
    };
    for (const EndCase& row : kEnds) {
        SCOPED_TRACE(row.name);
        ScriptedSmtpPeer peer({row.step});
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        client.SetReplyTimeout(row.timeout);
        ASSERT_TRUE(client.Open(peer.Port()));
        BOOL ok = TRUE;
        const long long ms = ElapsedMs([&] { ok = client.ExpectReply(220); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), row.error);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), row.response);
        EXPECT_GE(ms, row.minMs);
        EXPECT_LE(ms, row.maxMs);
        client.Drop();
    }
}

// Each receive that brings data starts the time-out again.
TEST(ReplyReader, DataWithinTheTimeoutKeepsTheReadGoing) {
    ScriptedSmtpPeer peer({{"", "220 ok\r\n", PeerFault::Drip, 150}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    client.SetReplyTimeout(600);
    ASSERT_TRUE(client.Open(peer.Port()));
    EXPECT_TRUE(client.ExpectReply(220));  // about 1 s in all, longer than the time-out
    client.Drop();
}

TEST(ReplyReader, AReplyIsBoundedInTimeEvenWhileDataDripsIn) {
    PeerStep drip{"", "220 " + std::string(200, 'x'), PeerFault::Drip, 500};
    ScriptedSmtpPeer peer({drip});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Open(peer.Port()));
    BOOL ok = TRUE;
    const long long ms = ElapsedMs([&] { ok = client.ExpectReply(220); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), 10060u);
    EXPECT_GE(ms, static_cast<long long>(larkpost::kMaxReplyMs) - 100);
    EXPECT_LE(ms, static_cast<long long>(larkpost::kMaxReplyMs) + 3000);
    const std::string got = client.GetLastCommandResponse().Str();
    EXPECT_GE(got.size(), 15u);
    EXPECT_EQ(got, drip.reply.substr(0, got.size()));
    client.Drop();
}

TEST(ReplyReader, AReplyIsBoundedInSize) {
    const std::string kExact = "250 " + std::string(larkpost::kMaxReplyBytes - 6, 'x') + "\r\n";
    const std::string kOver = "250 " + std::string(larkpost::kMaxReplyBytes, 'x') + "\r\n";
    {
        SCOPED_TRACE("exactly the bound, line end included");
        ScriptedSmtpPeer peer({{"", kExact}});
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        ASSERT_TRUE(client.Open(peer.Port()));
        EXPECT_TRUE(client.ExpectReply(250));
        client.Drop();
    }
    {
        SCOPED_TRACE("past the bound: ends at once, like a time-out");
        ScriptedSmtpPeer peer({{"", kOver}});
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        ASSERT_TRUE(client.Open(peer.Port()));
        BOOL ok = TRUE;
        const long long ms = ElapsedMs([&] { ok = client.ExpectReply(250); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), 10060u);
        EXPECT_EQ(client.GetLastCommandResponse().Str(), kOver.substr(0, larkpost::kMaxReplyBytes));
        EXPECT_LT(ms, 1500);
        client.Drop();
    }
}

// A derived reader gets the reply text in its own buffer, or in an overflow
// buffer sized in whole growth steps.
TEST(ReplyReader, ReadReplyLeavesTheTextInTheCallersBuffers) {
    const std::string kLongReply = "250 " + std::string(5000, 'y');
    ScriptedSmtpPeer peer({{"", "250 short\r\n" + kLongReply + "\r\n"}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Open(peer.Port()));

    char first[256];
    char* overflow = nullptr;
    EXPECT_TRUE(client.ReadReply(first, sizeof first, "\r\n", 250, &overflow, 4096));
    EXPECT_STREQ(first, "250 short");
    EXPECT_EQ(overflow, nullptr);

    EXPECT_TRUE(client.ReadReply(first, sizeof first, "\r\n", 250, &overflow, 4096));
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(std::string(overflow), kLongReply);
    delete[] overflow;
    client.Drop();
}

TEST(ReplyReader, ANeverConnectedClientFailsWithTheSocketsCode) {
    ClientProbe client;
    EXPECT_FALSE(client.ExpectReply(220));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAENOTSOCK));
    EXPECT_EQ(client.GetLastCommandResponse().Str(), "");
}

}  // namespace
