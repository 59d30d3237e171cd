// Send and SendForm with a spool: the visitor's answer waits for the commit,
// and a refused commit (the bound passed) is answered with the spool's page
// and 503, or its JSON, and reported as failed; the accepted one as spooled.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;

// Runs the whole extension in-process against a policy file written for each test, with a spool
// that holds a single message. SetUp writes the policy, points the environment at it and starts
// the extension; Post then sends one form through HttpExtensionProc and hands back the fake
// request, which holds the answer and the reports. The test depends on order: one accepted post
// fills the spool, and the posts after it meet the bound.
class SpoolSend : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so from the next line on m_dir holds the real
        // directory name.
        m_dir = ::testing::TempDir() + "larkpost-spool-send-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        // One message at most; its delivery tried once in a week, to an
        // address of this test's own where nothing listens.
        std::ofstream(m_dir + "/policy") << "server = 127.0.0.229\nspool = " << m_dir
                                         << "/spool.sqlite\nspool-max-messages = 1\n"
                                            "spool-retry = 7d\nspool-retry-max = 7d\n";
        // The policy file is already closed here, because the temporary stream above ends with its
        // statement. Both the file and the variable have to be in place before GetExtensionVersion
        // starts the extension.
        setenv(larkpost::kPolicyVariable, (m_dir + "/policy").c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        // Delivery stops before the directory is removed, since the spool database lies in it.
        extension.StopSpoolDelivery();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    std::unique_ptr<FakeRequest> Post(const char* command, bool json) {
        auto request = std::make_unique<FakeRequest>(
            "POST", command,
            larkpost::test::FormBody({{"server", ""},
                                      {"to", "ann@example.org"},
                                      {"cc", ""},
                                      {"bcc", ""},
                                      {"from", "form@example.org"},
                                      {"subject", "Hello"},
                                      {"body", "Text"},
                                      {"subjectprefix", ""},
                                      {"okpage", "http://example.org/thanks"}},
                                     {}));
        request->Variable("REMOTE_ADDR", "192.0.2.1");
        if (json) {
            request->Variable("HTTP_ACCEPT", "application/json");
        }
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    CFormMailExtension extension;
    std::string m_dir;
};

TEST_F(SpoolSend, AnswerFollowsTheCommitAndARefusedOneGets503) {
    struct Case {
        const char* name;
        const char* command;
        bool json;
    };
    const Case cases[] = {{"Send", "Send", false},
                          {"SendForm", "SendForm", false},
                          {"SendForm as JSON", "SendForm", true}};
    // The first fills the spool.
    const auto first = Post("Send", false);
    EXPECT_EQ(first->Redirect(), "http://example.org/thanks");
    ASSERT_EQ(first->Reports().size(), 1u);
    EXPECT_EQ(first->Reports()[0].outcome, HSE_LARKPOST_SEND_SPOOLED);
    // A refused commit adds no row, so all three cases meet the same full spool. The first case
    // repeats the very post that was accepted above, so only the state of the spool can account
    // for the different answer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = Post(c.command, c.json);
        EXPECT_EQ(refused->Redirect(), "");
        EXPECT_EQ(refused->StatusCode(), 503);
        if (c.json) {
            EXPECT_NE(refused->Body().find("\"ok\":false,\"page\":135"), std::string::npos)
                << refused->Body();
        } else {
            EXPECT_NE(refused->Body().find("can't be accepted just now"), std::string::npos)
                << refused->Body();
        }
        // Fatal when the count is wrong, because the lines below index the first report.
        ASSERT_EQ(refused->Reports().size(), 1u);
        EXPECT_EQ(refused->Reports()[0].outcome, HSE_LARKPOST_SEND_FAILED);
        EXPECT_EQ(refused->Reports()[0].page, IDR_HTML_SPOOL_FAILED);
    }
}

}  // namespace
