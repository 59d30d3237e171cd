// The webhook's signature against the Standard Webhooks example and an HMAC
// computed here; its ids; the JSON body a receiver parses; and the queue in
// a spool's database: rows taken once, given back, rescheduled, and a 410's
// disabling kept across a reopen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "gateway/spool/spool_store.h"
#include "gateway/webhook/webhook_payload.h"
#include "gateway/webhook/webhook_queue.h"
#include "gateway/webhook/webhook_signature.h"

namespace {

using larkpost::FormWebhook;
using larkpost::WebhookQueue;

// The worked example Standard Webhooks publishes: the key that
// "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw" encodes, and its signature.
std::string ExampleKey() {
    unsigned char key[64];
    const char* encoded = "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
    // Four characters make three bytes, so 32 give 24. EVP_DecodeBlock counts padding as bytes
    // too, so the size it returns is exact only for text without any.
    const int size = EVP_DecodeBlock(key, reinterpret_cast<const unsigned char*>(encoded), 32);
    return std::string(reinterpret_cast<const char*>(key), size);  // 24: no padding
}

TEST(WebhookSignature, TheStandardsExample) {
    // The raw string keeps the example's space after the colon. The signature covers bytes and not
    // JSON values, so the same object written more tightly would have another one.
    EXPECT_EQ(larkpost::WebhookSignature(ExampleKey(), "msg_p5jXN8AQM9LWM0D4loKWxJek", 1614265330,
                                         R"({"test": 2432232314})"),
              "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(WebhookSignature, HmacOverIdTimestampAndBody) {
    const std::string key(32, '\x5a');
    // Holds a two-byte UTF-8 character, an escaped newline and a real CRLF, any of which would
    // give another signature if the body were changed before signing.
    const std::string body = "{\"a\":\"\xc3\xa9\\n\"}\r\n";
    const larkpost::WebhookHeaders headers = larkpost::SignWebhook(key, "msg_1", 1767225600, body);
    EXPECT_EQ(headers.id, "msg_1");
    EXPECT_EQ(headers.timestamp, "1767225600");
    // The signed content is the id, the time in seconds as decimal digits and the body, joined by
    // dots.
    const std::string content = "msg_1.1767225600." + body;
    unsigned char mac[32];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &size);
    // The 32 bytes of the MAC become 44 characters and a closing NUL, which fits.
    unsigned char encoded[64];
    const int encodedSize = EVP_EncodeBlock(encoded, mac, static_cast<int>(size));
    EXPECT_EQ(headers.signature,
              "v1," + std::string(reinterpret_cast<const char*>(encoded), encodedSize));
    // Another second, another signature: what a receiver's tolerance relies on.
    EXPECT_NE(larkpost::SignWebhook(key, "msg_1", 1767225601, body).signature, headers.signature);
}

TEST(WebhookSignature, IdsAreRandomAndShaped) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = larkpost::NewWebhookId();
        // Four characters for "msg_" and 32 hexadecimal digits.
        ASSERT_EQ(id.size(), 36u) << id;
        EXPECT_EQ(id.substr(0, 4), "msg_");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
        ids.insert(id);
    }
    // A set drops repeats, so any id drawn twice would leave fewer than 100.
    EXPECT_EQ(ids.size(), 100u);
}

TEST(WebhookPayload, TheSubmissionAsAReceiverReadsIt) {
    larkpost::WebhookEvent event;
    event.form = "contact";
    event.id = "sub_0123456789abcdef0123456789abcdef";
    event.time = "2027-01-02T12:50:56Z";
    // Each value tries one thing: quotes to be escaped, a line break, valid UTF-8, two bytes that
    // are not valid UTF-8, and a name used a second time.
    event.fields = {{"subject", "Hi \"there\""},
                    {"body", "a\r\nb"},
                    {"name", "Zo\xc3\xab"},
                    {"bad", "x\xff\xfey"},
                    {"name", "again"}};
    // The second file has no type and no bytes, to show that both are still written, as an empty
    // string and a zero, and not left out.
    event.files = {{"cv.pdf", "application/pdf", 48213}, {"note", "", 0}};
    const std::string text = larkpost::WebhookPayload(event);
    // The parser throws on malformed JSON and on invalid UTF-8, so the bad bytes above must
    // already have been replaced in the text.
    const nlohmann::json body = nlohmann::json::parse(text);
    EXPECT_EQ(body["type"], "submission.created");
    EXPECT_EQ(body["timestamp"], "2027-01-02T12:50:56Z");
    const nlohmann::json& data = body["data"];
    EXPECT_EQ(data["form"], "contact");
    EXPECT_EQ(data["id"], event.id);
    EXPECT_EQ(data["time"], event.time);
    // Fatal, because the indexing below is not checked by the JSON library on a constant array.
    ASSERT_EQ(data["fields"].size(), 5u);
    const char* const kNames[] = {"subject", "body", "name", "bad",
                                  "name"};  // in order, repeats kept
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(data["fields"][i]["name"], kNames[i]);
    }
    EXPECT_EQ(data["fields"][0]["value"], "Hi \"there\"");
    EXPECT_EQ(data["fields"][1]["value"], "a\r\nb");
    EXPECT_EQ(data["fields"][2]["value"], "Zo\xc3\xab");
    EXPECT_EQ(data["fields"][3]["value"], "x\xef\xbf\xbd\xef\xbf\xbdy");  // U+FFFD for each
    // Compared as parsed values, so the order of the keys and the spacing do not matter here.
    EXPECT_EQ(data["files"], nlohmann::json::parse(
                                 R"([{"name":"cv.pdf","type":"application/pdf","size":48213},
                                     {"name":"note","type":"","size":0}])"));
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact: the bytes signed are the bytes sent
}

// Opens the spool's store and the queue on one file and keeps its path, so that a test can close
// the queue and open it again. No delivery threads run; the tests take and return rows themselves,
// at times they make up.
class WebhookQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-webhook-queue-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        m_path = m_dir + "/spool.sqlite";
        std::string reason;
        m_spool = larkpost::SpoolStore::Open(m_path, 100, 1 << 20, &reason);
        ASSERT_NE(m_spool, nullptr) << reason;
        m_queue = WebhookQueue::Open(m_path, &reason);
        ASSERT_NE(m_queue, nullptr) << reason;
    }
    void TearDown() override {
        // Both are closed before their file is deleted.
        m_queue.reset();
        m_spool.reset();
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }

    std::string m_dir;
    std::string m_path;
    std::unique_ptr<larkpost::SpoolStore> m_spool;
    std::unique_ptr<WebhookQueue> m_queue;
};

TEST_F(WebhookQueueTest, RowsAreTakenOnceAndRecorded) {
    int queued = 0;
    std::string reason;
    // One call makes a row for each URL, with the same body but a webhook id of its own, due at
    // the time given, 1000.
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://a.example/", "https://b.example/"},
                                 "{\"x\":1}", 1000, &queued, &reason))
        << reason;
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(m_queue->Queued(), 2);
    EXPECT_EQ(m_queue->TakeDue(999, 16).size(), 0u);  // not due yet
    // The due time is inclusive: nothing at 999, both rows at 1000.
    const auto due = m_queue->TakeDue(1000, 16);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_NE(due[0].webhookId, due[1].webhookId);
    EXPECT_EQ(due[0].body, "{\"x\":1}");
    EXPECT_EQ(due[0].createdMs, 1000);
    EXPECT_EQ(m_queue->TakeDue(5000, 16).size(), 0u);  // taken: no second thread gets them
    // Taken rows are left out, so there is no next due time, although both rows are still stored.
    EXPECT_EQ(m_queue->NextDueMs(), -1);

    m_queue->Release(due[0].row);
    // Rescheduling also gives the row back, with its new time, its count of attempts and the error
    // to keep. Releasing, as above, leaves the due time as it was.
    ASSERT_TRUE(m_queue->Reschedule(due[1].row, 1, 3000, "HTTP 500"));
    // The earlier of the two: 1000 for the released row, 3000 for the rescheduled one.
    EXPECT_EQ(m_queue->NextDueMs(), 1000);
    // At 2000 only the released row is due.
    auto again = m_queue->TakeDue(2000, 16);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].webhookId, due[0].webhookId);
    ASSERT_TRUE(m_queue->Remove(again[0].row));
    // Exactly at its new time the rescheduled row can be taken again.
    again = m_queue->TakeDue(3000, 16);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].webhookId, due[1].webhookId);  // the same id on every attempt
    EXPECT_EQ(again[0].attempts, 1);
    EXPECT_EQ(again[0].lastError, "HTTP 500");
    ASSERT_TRUE(m_queue->Remove(again[0].row));
    EXPECT_EQ(m_queue->Queued(), 0);
}

TEST_F(WebhookQueueTest, A410sDisablingOutlivesAReopen) {
    int queued = 0;
    std::string reason;
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://gone.example/", "https://ok.example/"}, "{}",
                                 1000, &queued, &reason));
    // The same URL under another form, to show that disabling goes by form and URL together.
    ASSERT_TRUE(m_queue->Enqueue("other", {"https://gone.example/"}, "{}", 1000, &queued, &reason));
    ASSERT_TRUE(m_queue->Disable("contact", "https://gone.example/", 2000));
    EXPECT_EQ(m_queue->Queued(), 2);  // its row went; the other URL's and the other form's stay

    // The old queue is closed first, so the disabling found below must have been read from the
    // file.
    m_queue.reset();
    m_queue = WebhookQueue::Open(m_path, &reason);
    ASSERT_NE(m_queue, nullptr) << reason;
    EXPECT_TRUE(m_queue->IsDisabled("contact", "https://gone.example/"));
    EXPECT_FALSE(m_queue->IsDisabled("other", "https://gone.example/"));
    EXPECT_FALSE(m_queue->IsDisabled("contact", "https://ok.example/"));
    // Skipping the disabled URL is no error: the call still succeeds, and the count it gives back
    // shows that one of the two URLs was queued.
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://gone.example/", "https://ok.example/"}, "{}",
                                 3000, &queued, &reason));
    EXPECT_EQ(queued, 1);
    // The two rows that were left and the new one for ok.example.
    EXPECT_EQ(m_queue->Queued(), 3);
    // The spool's own table is untouched beside these.
    EXPECT_EQ(m_spool->Counts().queued, 0);
}

TEST_F(WebhookQueueTest, TheOperatorSeesEachWebhooksStateAndEnablesADisabledOne) {
    int queued = 0;
    std::string reason;
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://gone.example/", "https://ok.example/"}, "{}",
                                 1000, &queued, &reason));
    // A second row for the same webhook, so the number waiting is 2 and cannot be mistaken for a
    // mere sign that something waits.
    ASSERT_TRUE(m_queue->Enqueue("contact", {"https://ok.example/"}, "{}", 1500, &queued, &reason));
    ASSERT_TRUE(m_queue->Disable("contact", "https://gone.example/", 2000));

    // Both maps are keyed by form and URL. The first gives the time in milliseconds at which a
    // webhook was disabled, the second the number of its rows in the queue.
    std::map<FormWebhook, int64_t> disabled;
    std::map<FormWebhook, int64_t> waiting;
    ASSERT_TRUE(m_queue->DisabledSince(&disabled, &reason)) << reason;
    ASSERT_TRUE(m_queue->QueuedByWebhook(&waiting, &reason)) << reason;
    EXPECT_EQ(disabled,
              (std::map<FormWebhook, int64_t>{{{"contact", "https://gone.example/"}, 2000}}));
    // The disabled webhook is missing here because disabling it removed its waiting row.
    EXPECT_EQ(waiting, (std::map<FormWebhook, int64_t>{{{"contact", "https://ok.example/"}, 2}}));

    struct Case {
        const char* name;
        const char* form;
        const char* url;
        bool enabled;
    };
    // The order matters: the third case enables the webhook, and the fourth repeats it to find
    // nothing left to enable.
    const Case kCases[] = {
        {"an active one", "contact", "https://ok.example/", false},
        {"another form's", "other", "https://gone.example/", false},
        {"the disabled one", "contact", "https://gone.example/", true},
        {"the same again", "contact", "https://gone.example/", false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // True only if a disabled webhook was enabled by this call. When there was none it returns
        // false without a reason, so an operator's mistake can be told from a failed database.
        EXPECT_EQ(m_queue->Enable(row.form, row.url, &reason), row.enabled);
        EXPECT_EQ(reason, "");
    }
    EXPECT_FALSE(m_queue->IsDisabled("contact", "https://gone.example/"));
    // The map still holds the entry from the first call, so finding it empty also shows that
    // DisabledSince() replaces the old contents.
    ASSERT_TRUE(m_queue->DisabledSince(&disabled, &reason));
    EXPECT_TRUE(disabled.empty());
    ASSERT_TRUE(
        m_queue->Enqueue("contact", {"https://gone.example/"}, "{}", 3000, &queued, &reason));
    // Enabling takes effect at once: the URL that would have been skipped is queued again.
    EXPECT_EQ(queued, 1);
}

}  // namespace
