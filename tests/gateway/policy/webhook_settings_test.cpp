// A form's webhook settings in the policy text: what a form takes, each
// refusal with its line, the whsec_ secret's shape at its bounds, and the
// secret file read into the key (its text never in a reason).
#include "gateway/policy/webhook_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gateway/policy/operator_policy.h"

namespace {

using larkpost::OperatorPolicy;
using larkpost::PolicyError;

const std::string kHead =
    "server = 127.0.0.1\nsender = forms@example.org\nspool = /var/lib/larkpost/spool.sqlite\n";

// The key the Standard Webhooks example secret encodes is 24 bytes.
constexpr const char* kExampleSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

std::string Base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                kAlphabet[n & 63]};
    }
    if (bytes.size() - i == 1) {
        const uint32_t n = uint8_t(bytes[i]) << 16;
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {kAlphabet[n >> 18], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
    }
    return out;
}

TEST(WebhookSettings, AFormsWebhooks) {
    OperatorPolicy policy;
    PolicyError error;
    ASSERT_TRUE(ParseOperatorPolicy(kHead + "[form contact]\n"
                                            "to = team@example.org\n"
                                            "webhook = https://hooks.example.org/larkpost?t=1\n"
                                            "webhook = http://127.0.0.1:9000/in\n"
                                            "webhook = http://[::1]/in\n"
                                            "webhook-secret-file = /etc/larkpost/webhook.secret\n"
                                            "webhook-allow-http = loopback\n"
                                            "[form plain]\n"
                                            "to = team@example.org\n",
                                    &policy, &error))
        << "line " << error.line << ": " << error.reason;
    const larkpost::WebhookSettings& hooks = policy.DefinedForms().Find("contact")->webhooks;
    EXPECT_EQ(hooks.urls,
              (std::vector<std::string>{"https://hooks.example.org/larkpost?t=1",
                                        "http://127.0.0.1:9000/in", "http://[::1]/in"}));
    EXPECT_EQ(hooks.urlLines, (std::vector<int>{6, 7, 8}));
    EXPECT_EQ(hooks.secretFile, "/etc/larkpost/webhook.secret");
    EXPECT_TRUE(hooks.allowHttpLoopback);
    EXPECT_FALSE(policy.DefinedForms().Find("plain")->webhooks.IsOn());
}

TEST(WebhookSettings, RefusalsNameTheirLine) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* reason;  // a part of it
    };
    const std::string form = "[form contact]\nto = team@example.org\n";  // lines 4 and 5
    const std::string secret = "webhook-secret-file = /etc/larkpost/webhook.secret\n";
    const std::string eight = [] {
        std::string text;
        for (int i = 0; i < 8; ++i) {
            text += "webhook = https://hooks.example.org/" + std::to_string(i) + "\n";
        }
        return text;
    }();
    const Case kCases[] = {
        {"http without webhook-allow-http",
         kHead + form + "webhook = http://127.0.0.1/in\n" + secret, 6,
         "is http: set webhook-allow-http = loopback"},
        {"http beyond loopback",
         kHead + form + "webhook-allow-http = loopback\n" +
             "webhook = http://hooks.example.org/in\n" + secret,
         7, "no loopback address: only https leaves this machine"},
        {"a host name is no loopback address",
         kHead + form + "webhook-allow-http = loopback\n" + "webhook = http://localhost/in\n" +
             secret,
         7, "no loopback address"},
        {"user and password",
         kHead + form + "webhook = https://ann:pw@hooks.example.org/\n" + secret, 6,
         "must not carry a user or password"},
        {"another scheme", kHead + form + "webhook = ftp://hooks.example.org/\n" + secret, 6,
         "wants an https URL"},
        {"no host", kHead + form + "webhook = https:///in\n" + secret, 6, "has no host"},
        {"a bad port", kHead + form + "webhook = https://hooks.example.org:0/\n" + secret, 6,
         "port"},
        {"twice",
         kHead + form + "webhook = https://hooks.example.org/\n" +
             "webhook = https://hooks.example.org/\n" + secret,
         7, "already set in this form"},
        {"one past the bound",
         kHead + form + eight + "webhook = https://hooks.example.org/9\n" + secret, 14,
         "more than 8 webhooks"},
        {"allow-http yes", kHead + form + "webhook-allow-http = yes\n", 6, "takes only loopback"},
        {"allow-http twice",
         kHead + form + "webhook-allow-http = loopback\n" + "webhook-allow-http = loopback\n", 7,
         "already set on line 6"},
        {"no secret file", kHead + form + "webhook = https://hooks.example.org/\n", 6,
         "webhook needs webhook-secret-file"},
        {"a secret file and no webhook", kHead + form + secret, 6,
         "webhook-secret-file without a webhook"},
        {"a relative secret file", kHead + form + "webhook-secret-file = webhook.secret\n", 6,
         "wants an absolute path"},
        {"no spool",
         "server = 127.0.0.1\nsender = forms@example.org\n[form contact]\n"
         "to = team@example.org\nwebhook = https://hooks.example.org/\n" +
             secret,
         5, "webhook needs spool"},
        {"a global webhook", kHead + "webhook = https://hooks.example.org/\n", 4,
         "belongs in a [form NAME] section"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line);
        EXPECT_NE(error.reason.find(row.reason), std::string::npos) << error.reason;
    }
    // At the bound: eight are taken.
    OperatorPolicy policy;
    PolicyError error;
    EXPECT_TRUE(ParseOperatorPolicy(kHead + form + eight + secret, &policy, &error))
        << error.reason;
}

TEST(WebhookSettings, TheSecretsShape) {
    struct Case {
        const char* name;
        std::string text;
        size_t keyBytes;  // 0: refused
    };
    const Case kCases[] = {
        {"the standard's example", kExampleSecret, 24},
        {"24 bytes, the least", "whsec_" + Base64(std::string(24, 'k')), 24},
        {"23 bytes", "whsec_" + Base64(std::string(23, 'k')), 0},
        {"64 bytes, the most", "whsec_" + Base64(std::string(64, 'k')), 64},
        {"65 bytes", "whsec_" + Base64(std::string(65, 'k')), 0},
        {"32 bytes, padded once", "whsec_" + Base64(std::string(32, '\xff')), 32},
        {"25 bytes, padded twice", "whsec_" + Base64(std::string(25, '\x01')), 25},
        {"no prefix", Base64(std::string(32, 'k')), 0},
        {"another prefix", "sk_" + Base64(std::string(32, 'k')), 0},
        {"the prefix alone", "whsec_", 0},
        {"URL-safe letters", "whsec_" + std::string(43, '-') + "=", 0},
        {"a blank inside", "whsec_" + Base64(std::string(24, 'k')).insert(8, " "), 0},
        {"padding missing", "whsec_" + Base64(std::string(32, 'k')).substr(0, 43), 0},
        {"three of padding", "whsec_" + Base64(std::string(32, 'k')).substr(0, 41) + "===", 0},
        {"bits behind the padding",
         "whsec_" + Base64(std::string(32, 'k')).substr(0, 42) + "l=", 0},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        larkpost::Secret key;
        EXPECT_EQ(larkpost::DecodeWebhookSecret(row.text, &key), row.keyBytes != 0);
        EXPECT_EQ(key.View().size(), row.keyBytes);
    }
    larkpost::Secret key;
    ASSERT_TRUE(larkpost::DecodeWebhookSecret("whsec_" + Base64("0123456789abcdefghijklmn"), &key));
    EXPECT_EQ(key.View(), "0123456789abcdefghijklmn");
}

class WebhookSecretFile : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-webhook-settings-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    // Loads a policy whose form's secret file holds `secret`.
    bool Load(const std::string& secret, PolicyError* error, OperatorPolicy* policy) {
        const std::string secretPath = m_dir + "/webhook.secret";
        std::ofstream(secretPath) << secret << "\n";
        chmod(secretPath.c_str(), 0600);
        const std::string policyPath = m_dir + "/policy";
        std::ofstream(policyPath) << kHead << "[form contact]\nto = team@example.org\n"
                                  << "webhook = https://hooks.example.org/\n"
                                  << "webhook-secret-file = " << secretPath << "\n";
        return larkpost::LoadOperatorPolicy(policyPath.c_str(), policy, error);
    }

    std::string m_dir;
};

TEST_F(WebhookSecretFile, ReadIntoTheKeyOrRefusedWithoutItsText) {
    OperatorPolicy policy;
    PolicyError error;
    ASSERT_TRUE(Load(kExampleSecret, &error, &policy)) << error.reason;
    EXPECT_EQ(policy.DefinedForms().Find("contact")->webhooks.key.View().size(), 24u);

    const std::string wrong = "sk_live_0123456789abcdefghijklmnopqrstuv";
    EXPECT_FALSE(Load(wrong, &error, &policy));
    EXPECT_EQ(error.line, 7);
    EXPECT_NE(error.reason.find("not a Standard Webhooks secret"), std::string::npos)
        << error.reason;
    EXPECT_EQ(error.reason.find("0123456789abcdef"), std::string::npos) << error.reason;
}

}  // namespace
