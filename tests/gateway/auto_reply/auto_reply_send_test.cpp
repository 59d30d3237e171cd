// The module's auto-reply step against a spool of the test's own whose relay
// is never reached: the reply committed with an empty envelope sender, the
// visitor's address its one recipient, Auto-Submitted and the operator's
// subject in its header and none of the visitor's text; a second one within
// the interval suppressed; a spool that refuses it counted as failed and the
// claim given back; an address a reply may not go to counted, nothing queued.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway/auto_reply/auto_reply_rule.h"
#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/submission.h"

namespace {

constexpr const char* kMarker = "Zq7visitorMarker";

// The extension with its auto-reply step and counters in reach.
class AutoReplyProbe : public CFormMailExtension {
  public:
    void Reply(const std::string& address) {
        const auto snapshot = Live.Current();
        const larkpost::FormDefinition* form = snapshot->policy.DefinedForms().Find("contact");
        ASSERT_NE(form, nullptr);
        larkpost::Submission submission;
        submission.id = larkpost::NewSubmissionId();
        submission.timeMs = 1'800'000'000'000;
        submission.form = "contact";
        submission.fields = {{"subject", std::string("Hi ") + kMarker},
                             {"body", std::string("Text ") + kMarker},
                             {"name", kMarker}};
        submission.visitorAddress = address;
        SendAutoReply(*form, submission);
    }
    uint64_t Count(larkpost::AutoReplyOutcome outcome) const {
        return AutoReplyOutcomes[static_cast<size_t>(outcome)].load();
    }
};

class AutoReplySend : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-auto-reply-send-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        std::ofstream(m_dir + "/altcha.key") << "an ALTCHA key of the test's own\n";
        ASSERT_EQ(chmod((m_dir + "/altcha.key").c_str(), 0600), 0);
        std::ofstream(m_dir + "/thanks.txt")
            << "Thanks for {{id}} on {{form}}.\n{{subject}}{{body}}{{name}}"
               "{{#fields}}{{name}}={{value}}{{/fields}}\n";
        // Two messages at most; deliveries tried once a week, to an address
        // of this test's own where nothing listens.
        std::ofstream(m_dir + "/policy")
            << "server = 127.0.0.239\nsender = forms@example.org\nspool = " << m_dir
            << "/spool.sqlite\nspool-max-messages = 2\nspool-retry = 7d\nspool-retry-max = 7d\n"
               "send-rate = 5/minute\nbot-check = altcha\naltcha-key-file = "
            << m_dir
            << "/altcha.key\n[form contact]\nto = team@example.org\nreply-to-field = email\n"
               "auto-reply-template = "
            << m_dir << "/thanks.txt\nauto-reply-subject = Thank you\n";
        setenv(larkpost::kPolicyVariable, (m_dir + "/policy").c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        extension.StopSpoolDelivery();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    std::string Queue(const std::string& command) {
        std::string reply;
        extension.QueueCommand(command, &reply);
        return reply;
    }

    AutoReplyProbe extension;
    std::string m_dir;
};

TEST_F(AutoReplySend, CommittedWithANullSenderAndNoneOfTheVisitorsText) {
    using larkpost::AutoReplyOutcome;
    extension.Reply("ann@example.org");
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Sent), 1u);
    const std::string shown = Queue("show 1 body");
    // The text follows the envelope's lines as the spool keeps it.
    EXPECT_NE(shown.find("\nmail-from: \nrcpt-to: ann@example.org\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nFrom: forms@example.org\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\nTo: ann@example.org\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\nSubject: Thank you\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\nAuto-Submitted: auto-replied\r\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\r\n\r\nThanks for sub_"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" on contact.\r\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kMarker), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Reply-To"), std::string::npos) << shown;

    extension.Reply("Ann@EXAMPLE.org");  // within the interval
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Suppressed), 1u);
    EXPECT_EQ(Queue("show 2"), "no message 2 in the spool\n");
}

TEST_F(AutoReplySend, ARefusedCommitIsCountedAndItsClaimGivenBack) {
    using larkpost::AutoReplyOutcome;
    extension.Reply("ann@example.org");
    extension.Reply("bob@example.org");  // the spool is full now
    testing::internal::CaptureStderr();
    extension.Reply("cid@example.org");
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Sent), 2u);
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Failed), 1u);
    EXPECT_NE(logged.find("larkpost: auto-reply of the form contact: not queued: the spool: "),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("cid@"), std::string::npos) << logged;  // no address in the log
    // Room again: Cid's next submission within the interval has its reply.
    EXPECT_EQ(Queue("delete 1"), "message 1 deleted\n");
    extension.Reply("cid@example.org");
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Sent), 3u);
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Suppressed), 0u);
}

TEST_F(AutoReplySend, AnAddressNoReplyMayGoToQueuesNothing) {
    using larkpost::AutoReplyOutcome;
    for (const char* address : {"ann%victim.example@example.org", "", "victim!ann@example.org"}) {
        SCOPED_TRACE(address);
        extension.Reply(address);
    }
    EXPECT_EQ(extension.Count(AutoReplyOutcome::NoAddress), 3u);
    EXPECT_EQ(extension.Count(AutoReplyOutcome::Sent), 0u);
    EXPECT_EQ(Queue("list"), "");
}

}  // namespace
