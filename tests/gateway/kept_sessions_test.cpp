// Sessions kept with the policy's relay, through the Send command with a fake
// request against an accepting server on a free loopback port: one connection
// for many Sends with RSET between, pipelined or not; a session kept through
// its idle time, and the mail and idle limits ending a session with QUIT; a
// session the server closed, or ends at RSET, replaced by a fresh one with
// every mail delivered once; a failure after DATA that is never offered again;
// many Sends at once sharing the pool; and QUIT to every kept session when the
// extension goes, as when the module unloads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/smtp_responder.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::ResponderSettings;
using larkpost::test::SmtpResponder;

constexpr char kThanks[] = "http://example.org/thanks";

std::string FormBody(const std::string& subject) {
    return larkpost::test::FormBody({{"server", ""},
                                     {"to", "ann@example.org"},
                                     {"cc", ""},
                                     {"bcc", ""},
                                     {"from", "form@example.org"},
                                     {"subject", subject},
                                     {"body", "Text\n.dot"},
                                     {"subjectprefix", ""},
                                     {"okpage", kThanks}},
                                    {});
}

// The lines of one mail of a kept session: its first, or a later one.
std::vector<std::string> MailLines(bool again) {
    std::vector<std::string> lines;
    if (again) {
        lines.push_back("RSET");
    }
    for (const char* line :
         {"MAIL FROM:<form@example.org>", "RCPT TO:<ann@example.org>", "DATA", "<data>"}) {
        lines.push_back(line);
    }
    return lines;
}

// A session's transcript: EHLO, `mails` mails, and QUIT when `quit`.
std::vector<std::string> SessionLines(int mails, bool quit) {
    std::vector<std::string> lines = {"EHLO *"};
    for (int i = 0; i < mails; ++i) {
        const std::vector<std::string> mail = MailLines(i > 0);
        lines.insert(lines.end(), mail.begin(), mail.end());
    }
    if (quit) {
        lines.push_back("QUIT");
    }
    return lines;
}

void ExpectTranscript(const SmtpResponder& server, size_t index,
                      const std::vector<std::string>& want) {
    std::vector<std::string> got = server.Transcript(index);
    if (!got.empty() && got[0].rfind("EHLO ", 0) == 0) {
        got[0] = "EHLO *";
    }
    EXPECT_EQ(got, want) << "connection " << index;
}

bool EndsWithQuit(const SmtpResponder& server, size_t index) {
    const std::vector<std::string> lines = server.Transcript(index);
    return !lines.empty() && lines.back() == "QUIT";
}

class KeptSessions : public ::testing::Test {
  protected:
    void TearDown() override {
        extension.reset();  // its kept sessions end with QUIT here
        unsetenv(larkpost::kPolicyVariable);
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }

    // Starts the server and an extension whose policy names it as the relay
    // with `settings` added; false when either fails.
    bool Start(const std::string& settings, ResponderSettings serverSettings = {}) {
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
        server = std::make_unique<SmtpResponder>(serverSettings);
        if (!server->Start()) {
            return false;
        }
        m_path = testing::TempDir() + "larkpost-kept-XXXXXX";
        const int fd = mkstemp(m_path.data());
        const std::string text =
            "server = 127.0.0.1:" + std::to_string(server->Port()) + "\n" + settings;
        const bool written =
            fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        extension = std::make_unique<CFormMailExtension>();
        HSE_VERSION_INFO version;
        return written && extension->GetExtensionVersion(&version);
    }

    std::unique_ptr<FakeRequest> Send(const std::string& subject = "Hello") {
        auto request = std::make_unique<FakeRequest>("POST", "Send", FormBody(subject));
        extension->HttpExtensionProc(request->Ecb());
        return request;
    }

    std::unique_ptr<SmtpResponder> server;
    std::unique_ptr<CFormMailExtension> extension;
    std::string m_path;
};

TEST_F(KeptSessions, OneConnectionCarriesManySendsWithResetBetween) {
    for (const bool pipelining : {true, false}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "one command at a time");
        ResponderSettings settings;
        settings.pipelining = pipelining;
        ASSERT_TRUE(Start("keep-sessions = 2\n", settings));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Send()->Redirect(), kThanks);
        }
        EXPECT_EQ(server->ConnectionCount(), 1);
        ExpectTranscript(*server, 0, SessionLines(5, false));
        extension.reset();
        ExpectTranscript(*server, 0, SessionLines(5, true));
        EXPECT_EQ(server->MailsAccepted(), 5);
    }
}

// After keep-sessions-max-mails mails a session ends with QUIT at once.
TEST_F(KeptSessions, ASessionEndsAfterItsMails) {
    ASSERT_TRUE(Start("keep-sessions = 2\nkeep-sessions-max-mails = 2\n"));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(Send()->Redirect(), kThanks);
    }
    ASSERT_EQ(server->ConnectionCount(), 3);
    ExpectTranscript(*server, 0, SessionLines(2, true));
    ExpectTranscript(*server, 1, SessionLines(2, true));
    ExpectTranscript(*server, 2, SessionLines(1, false));
}

// A session idle longer than keep-sessions-idle ends with QUIT by itself;
// the next Send opens another.
TEST_F(KeptSessions, AnIdleSessionEndsWithQuit) {
    ASSERT_TRUE(Start("keep-sessions = 2\nkeep-sessions-idle = 1\n"));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    EXPECT_TRUE(server->WaitUntil([](const SmtpResponder& s) { return EndsWithQuit(s, 0); }));
    ExpectTranscript(*server, 0, SessionLines(1, true));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    EXPECT_EQ(server->ConnectionCount(), 2);
    ExpectTranscript(*server, 1, SessionLines(1, false));
}

// A session idle for well under keep-sessions-idle is still there: the next
// Send goes over it with RSET. The wait is the time passing this test is about.
TEST_F(KeptSessions, ASessionIdleUnderItsIdleTimeIsReused) {
    ASSERT_TRUE(Start("keep-sessions = 2\nkeep-sessions-idle = 30\n"));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    EXPECT_EQ(server->ConnectionCount(), 1);
    ExpectTranscript(*server, 0, SessionLines(2, false));
}

// A server that ends the kept session, by closing it while idle or by
// answering RSET with 421: the mail goes once, over a fresh session.
TEST_F(KeptSessions, ASessionTheServerEndedIsReplacedAndTheMailGoesOnce) {
    struct Case {
        const char* name;
        ResponderSettings settings;
        std::vector<std::string> first;  // what the ended session saw
    };
    ResponderSettings closes;
    closes.closeAfterMails = 1;
    ResponderSettings refusesReset;
    refusesReset.refuseReset = true;
    std::vector<std::string> resetRefused = SessionLines(1, false);
    resetRefused.push_back("RSET");
    const Case kCases[] = {
        {"closed while idle", closes, SessionLines(1, false)},
        {"421 to RSET", refusesReset, resetRefused},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(Start("keep-sessions = 2\n", row.settings));
        EXPECT_EQ(Send("first")->Redirect(), kThanks);
        if (row.settings.closeAfterMails > 0) {
            ASSERT_TRUE(
                server->WaitUntil([](const SmtpResponder& s) { return s.OpenConnections() == 0; }));
        }
        EXPECT_EQ(Send("second")->Redirect(), kThanks);
        ASSERT_EQ(server->ConnectionCount(), 2);
        ExpectTranscript(*server, 0, row.first);
        ExpectTranscript(*server, 1, SessionLines(1, false));
        const std::vector<std::string> messages = server->Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_NE(messages[0].find("Subject: first\r\n"), std::string::npos);
        EXPECT_NE(messages[1].find("Subject: second\r\n"), std::string::npos);
        extension.reset();
    }
}

// A reused session refused at the end of data: the error page, and the mail
// is never offered again (it may have been taken).
TEST_F(KeptSessions, AFailureAfterDataIsNeverRetried) {
    ResponderSettings settings;
    settings.failDataFromMail = 2;
    ASSERT_TRUE(Start("keep-sessions = 2\n", settings));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    const auto failed = Send();
    EXPECT_EQ(failed->Redirect(), "");
    EXPECT_NE(failed->Body().find("22"), std::string::npos);
    EXPECT_NE(failed->Body().find("451 4.3.0 try again later"), std::string::npos);
    ASSERT_EQ(server->ConnectionCount(), 1);
    std::vector<std::string> want = SessionLines(2, true);
    ExpectTranscript(*server, 0, want);
    // The failed session was not kept: the next Send opens a fresh one.
    EXPECT_EQ(Send()->Redirect(), kThanks);
    EXPECT_EQ(server->ConnectionCount(), 2);
}

// A reused session whose server answers the end of data twice is out of
// step: the error page, nothing reported delivered, and the session is not
// kept with the stray reply in it.
TEST_F(KeptSessions, AReplyNobodyAskedForEndsTheSession) {
    ResponderSettings settings;
    settings.extraReplyFromMail = 2;
    ASSERT_TRUE(Start("keep-sessions = 2\n", settings));
    EXPECT_EQ(Send()->Redirect(), kThanks);
    const auto failed = Send();
    EXPECT_EQ(failed->Redirect(), "");
    EXPECT_NE(failed->Body().find("22"), std::string::npos);
    EXPECT_NE(failed->Body().find("250 2.0.0 queued again"), std::string::npos);
    EXPECT_EQ(server->ConnectionCount(), 1);
    EXPECT_EQ(Send()->Redirect(), kThanks);
    EXPECT_EQ(server->ConnectionCount(), 2);
}

// Sends on many threads at once share the pool (under ThreadSanitizer in the
// test command): every mail delivered once, no more sessions at once than
// Sends, and QUIT to each session left when the extension goes.
TEST_F(KeptSessions, ConcurrentSendsShareThePool) {
    constexpr int kThreads = 8;
    constexpr int kSendsEach = 12;
    ASSERT_TRUE(Start("keep-sessions = 4\n"));
    std::vector<std::thread> threads;
    std::vector<int> delivered(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSendsEach; ++i) {
                const std::string subject = "t" + std::to_string(t) + "-" + std::to_string(i);
                delivered[t] += Send(subject)->Redirect() == kThanks ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(delivered[t], kSendsEach) << "thread " << t;
    }
    EXPECT_EQ(server->MailsAccepted(), kThreads * kSendsEach);
    std::vector<std::string> subjects;
    for (const std::string& message : server->Messages()) {
        const size_t at = message.find("Subject: ");
        subjects.push_back(message.substr(at, message.find("\r\n", at) - at));
    }
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(std::adjacent_find(subjects.begin(), subjects.end()), subjects.end());
    extension.reset();
    EXPECT_TRUE(server->WaitUntil([](const SmtpResponder& s) { return s.OpenConnections() == 0; }));
    for (int i = 0; i < server->ConnectionCount(); ++i) {
        EXPECT_TRUE(EndsWithQuit(*server, static_cast<size_t>(i))) << "connection " << i;
    }
}

// The built module with kept sessions, loaded and unloaded as the host does:
// dlclose runs the module's end, which says QUIT on every kept session
// before it returns, and the module is really gone.
TEST_F(KeptSessions, UnloadingTheModuleEndsEverySessionWithQuit) {
    ResponderSettings settings;
    settings.dataReplyDelayMs = 300;  // the Sends overlap, so each opens a session
    ASSERT_TRUE(Start("keep-sessions = 4\n", settings));
    extension.reset();
    void* module = dlopen(LARKPOST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto getVersion =
        reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(module, "GetExtensionVersion"));
    auto proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(module, "HttpExtensionProc"));
    HSE_VERSION_INFO version;
    ASSERT_TRUE(getVersion(&version));
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([proc] {
            FakeRequest request("POST", "Send", FormBody("unload"));
            proc(request.Ecb());
            EXPECT_EQ(request.Redirect(), kThanks);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(server->ConnectionCount(), 3);
    dlclose(module);
    for (size_t i = 0; i < 3; ++i) {
        ExpectTranscript(*server, i, SessionLines(1, true));
    }
    EXPECT_EQ(dlopen(LARKPOST_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
