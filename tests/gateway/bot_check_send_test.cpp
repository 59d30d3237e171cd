// SendForm and Send under the policy's bot checks, through the dispatch with a
// fake request: a post without a valid proof refused before any connection
// (a scripted mail server on port 25 of 127.0.0.193 to .195 that must see none), a
// solved ALTCHA challenge from the Challenge command delivered once and its
// replay refused, also after a reload; the hosted checks against a fake
// siteverify endpoint on loopback, its failures answered 503 with
// Retry-After and nothing sent; and the policy's per-form settings.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/bot_check/fake_siteverify.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::FakeSiteVerify;
using larkpost::test::FormBody;
using larkpost::test::ScriptedSmtpPeer;
using larkpost::test::SiteVerifyScript;
using Json = nlohmann::json;
using Variables = std::map<std::string, std::string>;

// The relay, scripted, one address for each test (they run at once); port 25 needs root.
constexpr const char* kRefusingTestServer = "127.0.0.193";
constexpr const char* kReplayTestServer = "127.0.0.194";
constexpr const char* kHostedTestServer = "127.0.0.195";
// StartWith lists this origin as allow-origin, and Post and GetChallenge send it as their Origin,
// so the origin check does not get in the way of the bot check.
constexpr const char* kSite = "https://www.example.org";
constexpr DWORD kBotCheckFailed = HSE_LARKPOST_SEND_BOT_CHECK_FAILED;
constexpr DWORD kVerifierError = HSE_LARKPOST_SEND_VERIFIER_ERROR;

// Turns pairs of hex digits into bytes, so "0aff" gives 10 and 255. A single digit left at the end
// is dropped, and a pair that does not start with a hex digit makes std::stoi throw.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The widget's search for the counter, and its field: base64 of the payload.
std::string SolveToField(const std::string& challengeJson) {
    const Json challenge = Json::parse(challengeJson);
    // A reference into `challenge`, which therefore has to stay alive and unchanged during the
    // search.
    const Json& p = challenge["parameters"];
    const auto nonce = FromHex(p["nonce"].get<std::string>());
    const auto salt = FromHex(p["salt"].get<std::string>());
    const std::string prefix = p["keyPrefix"].get<std::string>();
    // The bound makes a challenge that can't be solved end in an empty string instead of an
    // endless loop. Callers check for that before they post.
    for (uint32_t counter = 0; counter < 1000000; ++counter) {
        std::vector<unsigned char> password(nonce);
        // The counter follows the nonce as four bytes, highest first: counter 258 appends 00 00 01
        // 02. Another byte order would derive other keys than those the counter in the payload
        // stands for.
        for (int shift = 24; shift >= 0; shift -= 8) {
            password.push_back(static_cast<unsigned char>(counter >> shift));
        }
        unsigned char key[32];
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), p["cost"].get<int>(), EVP_sha256(),
                          sizeof key, key);
        std::string hex;
        // Two hex digits and the terminating NUL that snprintf writes.
        char pair[3];
        for (unsigned char byte : key) {
            std::snprintf(pair, sizeof pair, "%02x", byte);
            hex += pair;
        }
        // The counter is a solution when the derived key, as lower-case hex, begins with the
        // challenge's prefix. With a prefix of two digits, about one counter in 256 fits.
        if (hex.compare(0, prefix.size(), prefix) == 0) {
            // The challenge goes back whole beside the solution, so the payload carries both what
            // was asked and what was found.
            const std::string text =
                Json{{"challenge", challenge},
                     {"solution", {{"counter", counter}, {"derivedKey", hex}, {"time", 1.5}}}}
                    .dump();
            // Base64 makes 4 characters of each 3 bytes begun, and EVP_EncodeBlock also writes a
            // NUL. For 10 bytes of text that is 4 * 4 + 1 = 17; the call returns 16, and the
            // resize cuts the NUL off.
            std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
            out.resize(static_cast<size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()))));
            return out;
        }
    }
    return "";
}

// Keeps one extension and one private directory per test. SetUp writes the secrets, StartWith
// writes the policy that points at them and starts the extension, and Post and GetChallenge then
// send requests through the same instance. StartWith has to run before either of them.
class BotCheckSendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = testing::TempDir() + "larkpost-botcheck-XXXXXX";
        // mkdtemp replaces the six X in place, so m_dir holds the real directory name only after
        // this call. The secrets and the policy are written under it.
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
        WriteSecret("altcha.key", "a key of the test's own, 32 bytes");
        WriteSecret("turnstile.secret", "the-turnstile-secret");
    }

    void TearDown() override {
        // The environment belongs to the process, so a variable left set would hand this test's
        // policy path to the next test.
        unsetenv(larkpost::kPolicyVariable);
        for (const char* name : {"policy", "altcha.key", "turnstile.secret"}) {
            std::remove((m_dir + "/" + name).c_str());
        }
        // rmdir removes only an empty directory, which is why the files go first. A test that
        // writes another file into m_dir has to add its name to the list above.
        rmdir(m_dir.c_str());
    }

    void WriteSecret(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before the mode changes. The newline is not part of the secret: AHostedCheckFailsClosed
        // expects it to be sent without one.
        std::ofstream(path) << text << "\n";
        chmod(path.c_str(), 0600);
    }

    std::string Path(const char* name) const { return m_dir + "/" + name; }

    // The relay and sender, `global` before the forms, then `forms`.
    void StartWith(const char* server, const std::string& global, const std::string& forms) {
        // The order matters: lines after a [form ...] header belong to that form, so the global
        // settings must stand before the first one in `forms`. Both arguments need their own
        // closing newline.
        const std::string text = std::string("server = ") + server +
                                 "\nsender = forms@example.org\nallow-origin = " + kSite + "\n" +
                                 global + forms;
        std::ofstream(Path("policy")) << text;
        // The file and the variable must be ready before the extension starts below. A failed
        // assertion in this helper ends only the helper, and the calling test goes on.
        setenv(larkpost::kPolicyVariable, Path("policy").c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }

    // Sends one SendForm post and returns the request with its answer. `json` decides the form of
    // that answer: with the Accept header it is JSON, without it an HTML page.
    std::unique_ptr<FakeRequest> Post(const larkpost::test::FormFields& fields, bool json = true) {
        auto request = std::make_unique<FakeRequest>("POST", "SendForm",
                                                     FormBody({{"body", "Hello"}}, fields));
        // This address must reach the siteverify endpoint as remoteip, which
        // AHostedCheckFailsClosed checks.
        request->Variable("REMOTE_ADDR", "192.0.2.1").Variable("HTTP_ORIGIN", kSite);
        if (json) {
            request->Variable("HTTP_ACCEPT", "application/json");
        }
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    std::unique_ptr<FakeRequest> GetChallenge(const std::string& form) {
        // The name goes into the query as it is, without escaping, so only plain names can be
        // passed.
        auto request = std::make_unique<FakeRequest>("GET", "Challenge&form=" + form);
        request->Variable("REMOTE_ADDR", "192.0.2.1").Variable("HTTP_ORIGIN", kSite);
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    // The settings that let a test solve a challenge quickly. The cost is the PBKDF2 iteration
    // count, so 1 keeps the search in SolveToField short, and a minimum of 0 seconds lets the test
    // post its solution at once.
    std::string AltchaSettings() const {
        return "altcha-key-file = " + Path("altcha.key") +
               "\naltcha-cost = 1\naltcha-min-seconds = 0\n";
    }

    // The same instance serves every request of a test, so a replay meets the extension that
    // accepted the proof the first time.
    CFormMailExtension extension;
    std::string m_dir;
};

// The message is put between the quotes as it stands, so a text with quotes or backslashes must
// come already escaped.
std::string RefusedJson(UINT page, const std::string& message) {
    return "{\"ok\":false,\"page\":" + std::to_string(page) + ",\"error\":0,\"message\":\"" +
           message + "\"}";
}

const std::string kFailedMessage = "The form's check that it was sent by a person did not pass.";

TEST_F(BotCheckSendTest, WithoutAValidProofNothingIsSentAnywhere) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start(kRefusingTestServer, 25));
    // The global check for SendForm without a form and for Send; the form's own.
    StartWith(kRefusingTestServer,
              "bot-check = altcha\npage-recipients = yes\nallow-recipient = ann@example.org\n" +
                  AltchaSettings(),
              "[form contact]\nto = team@example.org\n");
    const std::string challenge = GetChallenge("other")->Body();  // a form not defined: 404
    struct Case {
        const char* name;
        larkpost::test::FormFields fields;
        bool json;
    };
    const Case kCases[] = {
        {"a form without the field", {{"form", "contact"}}, true},
        {"a form with an empty field", {{"form", "contact"}, {"altcha", ""}}, true},
        {"a form with garbage", {{"form", "contact"}, {"altcha", "bm90IGEgc29sdXRpb24="}}, true},
        {"as a page", {{"form", "contact"}}, false},
        {"no form, the global check",
         {{"to", "ann@example.org"}, {"from", "v@example.org"}, {"server", kRefusingTestServer}},
         true},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = Post(row.fields, row.json);
        EXPECT_EQ(request->Status(), "403 Forbidden");
        if (row.json) {
            EXPECT_EQ(request->Body(), RefusedJson(IDR_HTML_BOT_CHECK_FAILED, kFailedMessage));
        } else {
            EXPECT_NE(request->Body().find("did not pass"), std::string::npos) << request->Body();
        }
        // An assertion that stops the test, because the next lines index the first report and
        // would read past an empty list.
        ASSERT_EQ(request->Reports().size(), 1u);
        EXPECT_EQ(request->Reports()[0].outcome, kBotCheckFailed);
        EXPECT_EQ(request->Reports()[0].page, IDR_HTML_BOT_CHECK_FAILED);
    }
    // Send's nine fields carry no proof: refused under the global check.
    auto send = std::make_unique<FakeRequest>(
        "GET", std::string("Send&server=") + kRefusingTestServer +
                   "&to=ann@example.org&cc=&bcc=&from=v@example.org&subject=s&body=b"
                   "&subjectprefix=&okpage=http://example.org/ok");
    send->Variable("REMOTE_ADDR", "192.0.2.1");
    extension.HttpExtensionProc(send->Ecb());
    EXPECT_EQ(send->Status(), "403 Forbidden");
    ASSERT_EQ(send->Reports().size(), 1u);
    EXPECT_EQ(send->Reports()[0].outcome, kBotCheckFailed);
    // The server is stopped before the count is read, so the zero covers the whole test, Send
    // included.
    mailServer.Stop();
    EXPECT_EQ(mailServer.ConnectionCount(), 0);
}

TEST_F(BotCheckSendTest, ASolvedChallengeDeliversOnceEvenAcrossAReload) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start(kReplayTestServer, 25));
    // The form takes the global key and bounds, and sets the check itself.
    StartWith(kReplayTestServer, AltchaSettings(),
              "[form contact]\nto = team@example.org\nbot-check = altcha\n");

    const auto challenge = GetChallenge("contact");
    EXPECT_EQ(challenge->Status(), "200 OK");
    // The whole header block is compared. Without no-store a cache could give one challenge to two
    // visitors, and the second one's proof would be refused as a replay. Vary tells caches that
    // the answer depends on the Origin header.
    EXPECT_EQ(challenge->Headers(), std::string("Content-Type: application/json\r\nVary: Origin\r\n"
                                                "Access-Control-Allow-Origin: ") +
                                        kSite + "\r\nCache-Control: no-store\r\n\r\n");
    // The challenge names the form it was made for.
    EXPECT_EQ(Json::parse(challenge->Body())["parameters"]["data"]["form"], "contact");
    const std::string field = SolveToField(challenge->Body());
    // An empty field would be refused like a missing proof, so a failed search has to stop the
    // test here and not show up as a failed delivery.
    ASSERT_FALSE(field.empty());

    const auto delivered = Post({{"form", "contact"}, {"altcha", field}});
    EXPECT_EQ(delivered->Body(), "{\"ok\":true}");
    ASSERT_EQ(delivered->Reports().size(), 1u);
    EXPECT_EQ(delivered->Reports()[0].outcome, HSE_LARKPOST_SEND_DELIVERED);
    // The session has to be over before its transcript is read below.
    ASSERT_TRUE(mailServer.WaitForEnd(10000, 1));
    // The proof is no field of the mail.
    EXPECT_EQ(mailServer.Received(0).find("altcha"), std::string::npos);

    // The very same field again. It was valid a moment ago, so only the memory of its use can
    // refuse it.
    const auto replay = Post({{"form", "contact"}, {"altcha", field}});
    EXPECT_EQ(replay->Status(), "403 Forbidden");
    // A reload replaces the policy in the running extension. If the used proofs were kept with the
    // policy they would be forgotten here, and the next post would deliver a second mail.
    ASSERT_TRUE(extension.LoadPolicy(Path("policy").c_str(), true));
    const auto afterReload = Post({{"form", "contact"}, {"altcha", field}});
    EXPECT_EQ(afterReload->Status(), "403 Forbidden");
    ASSERT_EQ(afterReload->Reports().size(), 1u);
    EXPECT_EQ(afterReload->Reports()[0].outcome, kBotCheckFailed);
    mailServer.Stop();
    // One connection for three posts: neither replay got as far as the mail server.
    EXPECT_EQ(mailServer.ConnectionCount(), 1);
}

TEST_F(BotCheckSendTest, ChallengesOnlyForAFormWithAnAltchaCheck) {
    // No mail server is started, since a challenge request sends no mail, and so this test runs
    // without root. The secret and key files are set globally, and the form's own bot-check line
    // decides whether it has a challenge to give.
    StartWith(kRefusingTestServer,
              "turnstile-secret-file = " + Path("turnstile.secret") + "\n" + AltchaSettings(),
              "[form contact]\nto = team@example.org\nbot-check = altcha\n"
              "[form jobs]\nto = team@example.org\nbot-check = turnstile\n"
              "[form plain]\nto = team@example.org\n");
    struct Case {
        const char* name;
        std::string form;
        const char* status;
        std::string message;
    };
    // The messages are written as they stand in the JSON body, so the quotes around nope carry a
    // backslash there.
    const Case kCases[] = {
        {"its altcha form", "contact", "200 OK", ""},
        {"a turnstile form", "jobs", "404 Not Found", "This form has no ALTCHA check."},
        {"a form without a check", "plain", "404 Not Found", "This form has no ALTCHA check."},
        {"no form, and no global check", "", "404 Not Found", "This form has no ALTCHA check."},
        {"a form not defined", "nope", "404 Not Found",
         "There is no form \\\"nope\\\" on this site."},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = GetChallenge(row.form);
        EXPECT_EQ(request->Status(), row.status);
        // The refusals must not be cached either: a stored 404 would outlive a change of the
        // policy.
        EXPECT_NE(request->Headers().find("Cache-Control: no-store\r\n"), std::string::npos);
        // A granted challenge differs from one request to the next, so its body is not compared.
        if (!row.message.empty()) {
            EXPECT_EQ(request->Body(), "{\"ok\":false,\"message\":\"" + row.message + "\"}");
        }
    }
}

TEST_F(BotCheckSendTest, AHostedCheckFailsClosed) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start(kHostedTestServer, 25));
    FakeSiteVerify verifier(nullptr);  // plain HTTP on loopback, as the policy allows
    ASSERT_TRUE(verifier.Ok());
    // The one-second timeout is the form's own setting and keeps the row with the silent verifier
    // short.
    StartWith(kHostedTestServer, "turnstile-secret-file = " + Path("turnstile.secret") + "\n",
              "[form contact]\nto = team@example.org\nbot-check = turnstile\n"
              "bot-check-timeout = 1s\nbot-check-verify-url = " +
                  verifier.Url() + "\n");
    struct Case {
        const char* name;
        SiteVerifyScript script;
        const char* status;
        DWORD outcome;
    };
    // The first two rows are the visitor's failure and get 403. In the others the provider gave no
    // usable verdict, which gets 503, so that a visitor is not blamed for an outage and no mail
    // slips through during one.
    const Case kCases[] = {
        {"refused by the provider",
         {200, R"({"success":false,"error-codes":["invalid-input-response"]})"},
         "403 Forbidden",
         kBotCheckFailed},
        {"another site's token",
         {200, R"({"success":true,"hostname":"evil.example"})"},
         "403 Forbidden",
         kBotCheckFailed},
        {"the provider fails", {500, "oops"}, "503 Service Unavailable", kVerifierError},
        {"garbage", {200, "<html>"}, "503 Service Unavailable", kVerifierError},
        {"a verifier that never answers",
         {200, "", 0, true},
         "503 Service Unavailable",
         kVerifierError},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        verifier.Script(row.script);
        const auto start = std::chrono::steady_clock::now();
        const auto request = Post({{"form", "contact"}, {"cf-turnstile-response", "the-token"}});
        // Far above the one-second timeout, so a slow machine passes, yet a request that hangs on
        // the silent verifier is noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(request->Status(), row.status);
        ASSERT_EQ(request->Reports().size(), 1u);
        EXPECT_EQ(request->Reports()[0].outcome, row.outcome);
        // Only these refusals can go away by themselves, so they alone are checked for a hint to
        // try again.
        if (row.outcome == kVerifierError) {
            EXPECT_NE(request->Headers().find("Retry-After: 30\r\n"), std::string::npos)
                << request->Headers();
            EXPECT_EQ(Json::parse(request->Body())["page"], IDR_HTML_BOT_CHECK_UNAVAILABLE);
        }
    }
    // Checked before the passing post, which makes the one connection this server is to see.
    EXPECT_EQ(mailServer.ConnectionCount(), 0);

    // Passed: the secret, the token and the client's address went to the
    // provider, and the mail goes, without the token.
    verifier.Script({200, R"({"success":true,"hostname":"www.example.org"})"});
    const auto passed = Post({{"form", "contact"}, {"cf-turnstile-response", "the-token"}});
    EXPECT_EQ(passed->Body(), "{\"ok\":true}");
    // The fake keeps the fields of its last request only, so these belong to the passing post.
    const std::map<std::string, std::string> posted = verifier.LastFields();
    EXPECT_EQ(posted.at("secret"), "the-turnstile-secret");
    // The page's cf-turnstile-response field travels to the provider under the name response.
    EXPECT_EQ(posted.at("response"), "the-token");
    EXPECT_EQ(posted.at("remoteip"), "192.0.2.1");
    ASSERT_TRUE(mailServer.WaitForEnd(10000, 1));
    EXPECT_EQ(mailServer.Received(0).find("the-token"), std::string::npos);
    mailServer.Stop();
}

// Needs neither fixture nor files, as the parser is given the policy text directly.
TEST(BotCheckPolicy, AFormsOwnSettingsOverTheGlobalOnes) {
    struct Case {
        const char* name;
        const char* text;
        int line;  // 0: accepted
        const char* reason;
    };
    const Case kCases[] = {
        {"a form's check takes the global key",
         "server = mx.example\nsender = f@example.org\naltcha-key-file = /k\n"
         "[form a]\nto = t@example.org\nbot-check = altcha\n",
         0, ""},
        {"a form's check without its secret anywhere",
         "server = mx.example\nsender = f@example.org\n"
         "[form a]\nto = t@example.org\nbot-check = turnstile\n",
         5,
         "the form \"a\": bot-check = turnstile needs turnstile-secret-file, the site's secret "
         "key"},
        {"a setting twice in a form",
         "server = mx.example\nsender = f@example.org\n"
         "[form a]\nto = t@example.org\nbot-check = altcha\nbot-check = hcaptcha\n",
         6, "bot-check is already set on line 5"},
        {"a wrong value in a form",
         "server = mx.example\nsender = f@example.org\n[form a]\nto = t@example.org\n"
         "bot-check = recaptcha\n",
         5, "bot-check wants altcha, turnstile or hcaptcha, not \"recaptcha\""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        larkpost::OperatorPolicy policy;
        larkpost::PolicyError error;
        const bool ok = larkpost::ParseOperatorPolicy(row.text, &policy, &error);
        EXPECT_EQ(ok, row.line == 0) << error.reason;
        if (ok) {
            const larkpost::FormDefinition* form = policy.DefinedForms().Find("a");
            ASSERT_NE(form, nullptr);
            EXPECT_EQ(form->botCheck.Kind(), larkpost::BotCheckKind::Altcha);
            // The key file was set only in the global part, so the form must have inherited it.
            EXPECT_EQ(form->botCheck.AltchaKeyFile(), "/k");
            // A global key alone turns on no global check. Posts without a form stay unchecked
            // under this policy.
            EXPECT_EQ(policy.BotCheck().Kind(), larkpost::BotCheckKind::None);
        } else {
            EXPECT_EQ(error.line, row.line);
            EXPECT_EQ(error.reason, row.reason);
        }
    }
}

}  // namespace
