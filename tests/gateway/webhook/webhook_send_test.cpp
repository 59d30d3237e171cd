// A defined form's webhooks joined to SendForm: by the time the visitor is
// answered, one row for each of the form's URLs is committed to the spool's
// file with the submission's JSON; a form without webhooks queues none, and
// a URL a 410 disabled none either.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/webhook/webhook_queue.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;

// Posts forms through CFormMailExtension and then reads the webhook_queue table over a separate
// SQLite connection. SetUp writes the secret and the policy and names the policy in the
// environment before GetExtensionVersion, which loads it. The webhooks point at a port where
// nothing answers, and the retry delay is seven days, so a row stays in the table after its first
// failed try and the counts hold while delivery runs. TearDown stops the delivery before it
// removes the directory.
class WebhookSend : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-webhook-send-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        std::ofstream(m_dir + "/secret") << "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo\n";
        // The stream creates the file with whatever mode the umask allows; this narrows it to its
        // owner, as befits a key.
        chmod((m_dir + "/secret").c_str(), 0600);
        // Mail and webhooks tried once in a week, where nothing listens.
        std::ofstream(m_dir + "/policy")
            << "server = 127.0.0.241\nsender = forms@example.org\nspool = " << m_dir
            << "/spool.sqlite\nspool-retry = 7d\nspool-retry-max = 7d\nspool-lifetime = 30d\n"
            << "[form contact]\nto = team@example.org\n"
            << "webhook = https://127.0.0.1:9/a\nwebhook = https://127.0.0.1:9/b\n"
            << "webhook-secret-file = " << m_dir << "/secret\n"
            << "[form plain]\nto = team@example.org\n";
        setenv(larkpost::kPolicyVariable, (m_dir + "/policy").c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        // A delivery thread could otherwise still be using the spool's file while its directory is
        // being removed.
        extension.StopSpoolDelivery();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    // Returns once HttpExtensionProc has returned, so a call to Queued() straight after it sees
    // what was stored by the time of the answer. The request is handed back because it holds the
    // status and the body.
    std::unique_ptr<FakeRequest> Post(const std::string& form) {
        auto request = std::make_unique<FakeRequest>(
            "POST", "SendForm",
            larkpost::test::FormBody(
                {{"form", form}, {"subject", "Hello"}, {"body", "The text"}, {"phone", "555"}},
                {}));
        request->Variable("REMOTE_ADDR", "192.0.2.1");
        request->Variable("HTTP_ACCEPT", "application/json");
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    // (url, body) of each queued webhook, read as a second connection.
    std::vector<std::pair<std::string, std::string>> Queued() {
        std::vector<std::pair<std::string, std::string>> rows;
        sqlite3* db = nullptr;
        // A separate connection sees only committed rows, which is what makes this a test of the
        // commit. Read-only also means that a missing file is an error and is not created.
        EXPECT_EQ(
            sqlite3_open_v2((m_dir + "/spool.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        sqlite3_stmt* select = nullptr;
        // Sorted by row, so the webhooks come in the order they were queued, /a before /b.
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT url, body FROM webhook_queue ORDER BY row", -1,
                                     &select, nullptr),
                  SQLITE_OK);
        // EXPECT_EQ lets the function go on after a failed prepare, so the null statement is
        // caught here and an empty list is returned.
        while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
            const auto text = [select](int column) {
                return std::string(static_cast<const char*>(sqlite3_column_blob(select, column)),
                                   sqlite3_column_bytes(select, column));
            };
            rows.emplace_back(text(0), text(1));
        }
        // The statement goes first: sqlite3_close refuses to close a connection that still has one
        // open.
        sqlite3_finalize(select);
        sqlite3_close(db);
        return rows;
    }

    CFormMailExtension extension;
    std::string m_dir;
};

TEST_F(WebhookSend, CommittedBeforeTheVisitorIsAnswered) {
    const auto answered = Post("contact");
    EXPECT_EQ(answered->StatusCode(), 200) << answered->Body();
    const auto rows = Queued();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first, "https://127.0.0.1:9/a");
    EXPECT_EQ(rows[1].first, "https://127.0.0.1:9/b");
    // Both URLs get the same body, since it describes the submission and not the receiver.
    EXPECT_EQ(rows[0].second, rows[1].second);
    EXPECT_NE(rows[0].second.find("\"type\":\"submission.created\""), std::string::npos)
        << rows[0].second;
    EXPECT_NE(rows[0].second.find("\"form\":\"contact\""), std::string::npos);
    EXPECT_NE(rows[0].second.find("{\"name\":\"phone\",\"value\":\"555\"}"), std::string::npos)
        << rows[0].second;

    EXPECT_EQ(Post("plain")->StatusCode(), 200);
    EXPECT_EQ(Queued().size(), 2u);  // a form without webhooks queues none

    std::string reason;
    // A second queue object on the extension's file. The extension must therefore find the
    // disabling in the database, as nothing tells its own queue about it.
    const auto queue = larkpost::WebhookQueue::Open(m_dir + "/spool.sqlite", &reason);
    ASSERT_NE(queue, nullptr) << reason;
    // This also removes the row waiting for /a. Of the two rows one is left, and the next post
    // adds one for /b alone, which makes two again.
    ASSERT_TRUE(queue->Disable("contact", "https://127.0.0.1:9/a", larkpost::SpoolNowMs()));
    EXPECT_EQ(Post("contact")->StatusCode(), 200);
    const auto after = Queued();
    ASSERT_EQ(after.size(), 2u);  // b's first row, and b's new one
    EXPECT_EQ(after[0].first, "https://127.0.0.1:9/b");
    EXPECT_EQ(after[1].first, "https://127.0.0.1:9/b");
}

}  // namespace
