// What keeping sessions asks of the client and the pool, against scripted and
// accepting servers on loopback: a session knows when the server has ended it
// (closed, or an unasked 421); a plain session whose server refuses EHLO says
// HELO; the pool keeps at most its number of sessions, hands out the one used
// last, ends the others and, when closed, every kept one with QUIT; and a
// kept session's input buffer is back at its base size after each mail.
#include "smtp/session_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "smtp/mail_client.h"
#include "smtp/secure_session.h"
#include "tests/fixtures/eventually.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/fixtures/smtp_peer/smtp_responder.h"
#include "tests/smtp/client_probe.h"
#include "tests/smtp/transfer_support.h"

namespace {

using larkpost::SessionLimits;
using larkpost::SessionPool;
using larkpost::test::PeerFault;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;
using larkpost::test::SmtpResponder;

using larkpost::testing::Eventually;

TEST(KeptSession, KnowsWhenTheServerHasEndedIt) {
    struct Case {
        const char* name;
        std::vector<PeerStep> after;  // the server's doing once EHLO is answered
        bool open;
    };
    const Case kCases[] = {
        {"silent: still open", {{"", "", PeerFault::Silence}}, true},
        {"closed", {{"", "", PeerFault::Close}}, false},
        {"an unasked 421",
         {{"", "421 4.3.2 shutting down\r\n"}, {"", "", PeerFault::Silence}},
         false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<PeerStep> script = {{"", "220 ready\r\n"}, {"EHLO *", "250 ok\r\n"}};
        script.insert(script.end(), row.after.begin(), row.after.end());
        ScriptedSmtpPeer peer(script);
        ASSERT_TRUE(peer.Start());
        ClientProbe client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), larkpost::SessionOptions{}));
        if (row.open) {
            EXPECT_TRUE(client.IsSessionOpen());
        } else {
            EXPECT_TRUE(Eventually([&] { return !client.IsSessionOpen(); }));
        }
        client.Drop();
    }
    ClientProbe never;
    EXPECT_FALSE(never.IsSessionOpen());
}

TEST(KeptSession, APlainServerThatRefusesEhloGetsHelo) {
    ScriptedSmtpPeer peer({{"", "220 ready\r\n"},
                           {"EHLO *", "502 5.5.1 EHLO not known\r\n"},
                           {"HELO *", "250 hello\r\n"},
                           {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(peer.Start());
    ClientProbe client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), larkpost::SessionOptions{}));
    EXPECT_EQ(client.GetLastCommandResponse(), "");
    EXPECT_FALSE(client.GetExtensions().Has("PIPELINING"));
    EXPECT_TRUE(client.Disconnect());
    EXPECT_TRUE(peer.WaitForEnd());
    EXPECT_TRUE(peer.Mismatches().empty());
}

// A reply of `lines` continuation lines and its last line, about 80 bytes each.
std::string LongReply(int code, int lines) {
    std::string reply;
    for (int i = 0; i < lines; ++i) {
        reply += std::to_string(code) + "-a line of a long reply, as a chatty server sends it " +
                 std::to_string(i) + "\r\n";
    }
    return reply + std::to_string(code) + " done\r\n";
}

TEST(KeptSession, ItsInputBufferIsBackAtBaseAfterEachMail) {
    struct Case {
        const char* name;
        size_t bodyBytes;
        std::string endReply;  // the reply to each end of data
    };
    const Case kCases[] = {
        {"a large mail", size_t{1} << 20, "250 queued\r\n"},
        {"a long reply to the end of data", 100, LongReply(250, 4000)},  // about 300 KiB
        {"a reply just within the base size", 100, LongReply(250, 40)},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        std::vector<PeerStep> mails = transfer_support::Accepting(1);
        mails.back().reply = row.endReply;
        std::vector<PeerStep> rows = mails;
        rows.push_back({"RSET", "250 reset\r\n"});
        rows.insert(rows.end(), mails.begin(), mails.end());
        ScriptedSmtpPeer peer(transfer_support::Conversation(rows));
        ASSERT_TRUE(peer.Start());
        transfer_support::FixedHeaderMessage message;
        transfer_support::AddTo(message, RecipientKind::To, "t1@x");
        const std::string line(78, 'x');
        std::string body;
        while (body.size() < row.bodyBytes) {
            body += line + "\r\n";
        }
        message.Body = CString(body.c_str());
        ClientProbe client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port()));
        ASSERT_TRUE(client.TransferMessage(message));
        EXPECT_LE(client.InputCapacity(), larkpost::kReceiveBaseBytes);
        ASSERT_TRUE(client.TransferAnotherMessage(message));  // the same session goes on
        EXPECT_LE(client.InputCapacity(), larkpost::kReceiveBaseBytes);
        EXPECT_TRUE(client.Disconnect());
        EXPECT_TRUE(peer.WaitForEnd());
        EXPECT_TRUE(peer.Mismatches().empty());
    }
}

// `count` sessions opened with EHLO to `server`.
std::vector<std::unique_ptr<CMailClient>> OpenSessions(const SmtpResponder& server, int count) {
    std::vector<std::unique_ptr<CMailClient>> sessions;
    for (int i = 0; i < count; ++i) {
        sessions.push_back(std::make_unique<CMailClient>());
        EXPECT_TRUE(
            sessions.back()->Connect("127.0.0.1", server.Port(), larkpost::SessionOptions{}));
    }
    return sessions;
}

bool EndsWithQuit(const SmtpResponder& server, size_t index) {
    const std::vector<std::string> lines = server.Transcript(index);
    return !lines.empty() && lines.back() == "QUIT";
}

// At most `sessions` kept: the one given beyond them ends at once; Take hands
// out the one given last, and nothing for another relay; Close ends the rest.
TEST(SessionPool, KeepsItsNumberAndEndsEveryOtherWithQuit) {
    SmtpResponder server;
    ASSERT_TRUE(server.Start());
    SessionPool pool(SessionLimits{2, 60000, 100});
    std::vector<std::unique_ptr<CMailClient>> sessions = OpenSessions(server, 3);
    const CMailClient* second = sessions[1].get();
    for (std::unique_ptr<CMailClient>& session : sessions) {
        pool.Give("relay:25", std::move(session));
    }
    EXPECT_EQ(pool.IdleCount(), 2u);
    EXPECT_TRUE(EndsWithQuit(server, 2));
    EXPECT_FALSE(EndsWithQuit(server, 0));
    EXPECT_EQ(pool.Take("other:25"), nullptr);
    std::unique_ptr<CMailClient> taken = pool.Take("relay:25");
    EXPECT_EQ(taken.get(), second);
    pool.Give("relay:25", std::move(taken));

    pool.Close();
    EXPECT_EQ(pool.IdleCount(), 0u);
    EXPECT_TRUE(EndsWithQuit(server, 0));
    EXPECT_TRUE(EndsWithQuit(server, 1));
    // After Close a session given back ends at once.
    std::vector<std::unique_ptr<CMailClient>> late = OpenSessions(server, 1);
    pool.Give("relay:25", std::move(late[0]));
    EXPECT_TRUE(EndsWithQuit(server, 3));
}

// Sessions the server ended while they were kept are dropped by Take, which
// then has none to give: one Take finds both ended.
TEST(SessionPool, TakeDropsSessionsTheServerEnded) {
    SmtpResponder server;
    ASSERT_TRUE(server.Start());
    SessionPool pool(SessionLimits{4, 60000, 100});
    std::vector<std::unique_ptr<CMailClient>> sessions = OpenSessions(server, 3);
    std::unique_ptr<CMailClient> witness = std::move(sessions.back());
    sessions.pop_back();
    for (std::unique_ptr<CMailClient>& session : sessions) {
        pool.Give("relay:25", std::move(session));
    }
    server.Stop();  // ends every connection before it returns
    // Once the witness has seen its end, the kept ones have seen theirs.
    ASSERT_TRUE(Eventually([&] { return !witness->IsSessionOpen(); }));
    EXPECT_EQ(pool.Take("relay:25"), nullptr);
    EXPECT_EQ(pool.IdleCount(), 0u);
}

}  // namespace
