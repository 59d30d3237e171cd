// The siteverify client against a fake endpoint on loopback over TLS with the
// test's own CA, one scripted answer a row: what it accepts, what it refuses
// as the visitor's fault, and everything that ends as a verifier error.
#include "gateway/bot_check/site_verify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/gateway/bot_check/fake_siteverify.h"

namespace larkpost {
namespace {

using test::FakeSiteVerify;
using test::SiteVerifyScript;
using test::TestCertificateAuthority;

constexpr const char* kSecret = "0x4AAAAAAAsecret-of-the-site";
// The token holds characters that have a meaning in a form body. Sent unescaped, its & would end
// the response field at "token.with" and start a fourth field, so the checks on the decoded fields
// catch an encoding mistake.
constexpr const char* kToken = "token.with&and=and+plus%";
constexpr const char* kClient = "192.0.2.7";
constexpr int64_t kTimeoutMs = 1000;
const std::vector<std::string> kHosts = {"www.example.org", "example.org"};

// Builds a passing answer of exactly `size` bytes by filling the pad field. The head takes 52
// bytes and the tail 2, so a size of 65536 gets 65482 letters p. The size must be at least 54, as
// the unsigned subtraction would wrap below that.
std::string JsonOfSize(size_t size) {
    const std::string head = R"({"success":true,"hostname":"www.example.org","pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

class SiteVerifyTest : public ::testing::Test {
  protected:
    // gtest makes a new fixture object for each test, so no two tests share an authority. Over TLS
    // the fake's certificate is signed by it, and the client can trust that certificate only
    // through this authority's file.
    TestCertificateAuthority m_ca{"siteverify"};
};

TEST_F(SiteVerifyTest, AnswersOfTheProvider) {
    ASSERT_TRUE(m_ca.Ok());
    FakeSiteVerify fake(&m_ca);
    ASSERT_TRUE(fake.Ok());
    struct Case {
        const char* name;
        SiteVerifyScript script;
        std::string action;
        BotCheckOutcome want;
        const char* reason;  // a part of the reason
    };
    // A code that blames the token is the visitor's failure, while invalid-input-secret blames the
    // site's own setup and is a verifier error. The HTTP 500 row carries a passing body on
    // purpose, to show that the status alone spoils an answer. The two JsonOfSize rows sit on
    // either side of the bound, and the filler row sends 10 << 20 = 10485760 bytes, 160 times the
    // bound.
    const Case kCases[] = {
        {"success, host and action",
         {200, R"({"success":true,"hostname":"WWW.example.org","action":"contact","cdata":""})"},
         "contact",
         BotCheckOutcome::Passed,
         ""},
        {"success, no action asked",
         {200, R"({"success":true,"hostname":"example.org"})"},
         "",
         BotCheckOutcome::Passed,
         ""},
        {"refused token",
         {200,
          R"({"success":false,"error-codes":["invalid-input-response","timeout-or-duplicate"]})"},
         "",
         BotCheckOutcome::Failed,
         "invalid-input-response,timeout-or-duplicate"},
        {"refused without codes",
         {200, R"({"success":false})"},
         "",
         BotCheckOutcome::Failed,
         "no error code"},
        {"our secret refused",
         {200, R"({"success":false,"error-codes":["invalid-input-secret"]})"},
         "",
         BotCheckOutcome::VerifierError,
         "refused our request: invalid-input-secret"},
        {"a code with odd bytes is shown plain",
         {200, R"({"success":false,"error-codes":["bad\ncode <x>"]})"},
         "",
         BotCheckOutcome::Failed,
         "bad?code??x?"},
        {"wrong hostname",
         {200, R"({"success":true,"hostname":"evil.example.net"})"},
         "",
         BotCheckOutcome::Failed,
         "another site (evil.example.net)"},
        {"no hostname", {200, R"({"success":true})"}, "", BotCheckOutcome::Failed, "no hostname"},
        {"wrong action",
         {200, R"({"success":true,"hostname":"example.org","action":"login"})"},
         "contact",
         BotCheckOutcome::Failed,
         "another action"},
        {"no action",
         {200, R"({"success":true,"hostname":"example.org"})"},
         "contact",
         BotCheckOutcome::Failed,
         "another action"},
        {"HTTP 500",
         {500, R"({"success":true,"hostname":"example.org"})"},
         "",
         BotCheckOutcome::VerifierError,
         "HTTP 500"},
        {"garbage", {200, "<html>busy</html>"}, "", BotCheckOutcome::VerifierError, "not its JSON"},
        {"success as text",
         {200, R"({"success":"true","hostname":"example.org"})"},
         "",
         BotCheckOutcome::VerifierError,
         "not its JSON"},
        {"a JSON array", {200, "[true]"}, "", BotCheckOutcome::VerifierError, "not its JSON"},
        {"answer at the bound",
         {200, JsonOfSize(kMaxSiteVerifyAnswerBytes)},
         "",
         BotCheckOutcome::Passed,
         ""},
        {"answer one byte past it",
         {200, JsonOfSize(kMaxSiteVerifyAnswerBytes + 1)},
         "",
         BotCheckOutcome::VerifierError,
         "longer than 65536 bytes"},
        {"10 MiB",
         {200, "", size_t{10} << 20},
         "",
         BotCheckOutcome::VerifierError,
         "longer than 65536 bytes"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // The fake answers by its current script, so the script has to be in place before Verify
        // connects.
        fake.Script(row.script);
        const SiteVerifyClient client(SiteVerifyProvider::Turnstile, fake.Url(), kSecret,
                                      kTimeoutMs, m_ca.CaFile());
        const BotCheckResult result = client.Verify(kToken, kClient, kHosts, row.action);
        // The names are compared instead of the enum values, so a failing row prints words.
        EXPECT_EQ(BotCheckOutcomeName(result.outcome), std::string(BotCheckOutcomeName(row.want)));
        EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
        EXPECT_EQ(result.reason.find(kSecret), std::string::npos);
        // This is the token up to its first special character, a piece that would show up in the
        // reason whether the rest was escaped or not.
        EXPECT_EQ(result.reason.find("token.with"), std::string::npos);
        const auto fields = fake.LastFields();
        // Exactly secret, response and remoteip. A raw & in the token would make it four.
        EXPECT_EQ(fields.size(), 3u);
        // count() guards at(), so a missing field fails this check and the remaining rows still
        // run, where at() alone would throw and end the test.
        EXPECT_EQ(fields.count("secret") ? fields.at("secret") : "", kSecret);
        EXPECT_EQ(fields.count("response") ? fields.at("response") : "", kToken);
        EXPECT_EQ(fields.count("remoteip") ? fields.at("remoteip") : "", kClient);
    }
}

TEST_F(SiteVerifyTest, NoAnswerEndsWithinTheTimeout) {
    ASSERT_TRUE(m_ca.Ok());
    FakeSiteVerify fake(&m_ca);
    ASSERT_TRUE(fake.Ok());
    SiteVerifyScript silent;
    silent.silent = true;
    fake.Script(silent);
    const SiteVerifyClient client(SiteVerifyProvider::Hcaptcha, fake.Url(), kSecret, 500,
                                  m_ca.CaFile());
    // The steady clock is used because a change of the system time during the wait must not affect
    // the measurement.
    const auto start = std::chrono::steady_clock::now();
    const BotCheckResult result = client.Verify(kToken, "", {}, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.outcome, BotCheckOutcome::VerifierError);
    EXPECT_NE(result.reason.find("no answer within 500 ms"), std::string::npos) << result.reason;
    // The lower bound shows that the client really waited and did not fail at once for another
    // reason. It lies 50 ms under the timeout to leave room for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(5));            // a wide margin for a loaded machine
    EXPECT_EQ(fake.LastFields().count("remoteip"), 0u);  // none given, none sent
}

// Rows that never get an answer from a provider: each a verifier error.
TEST_F(SiteVerifyTest, UnreachableOrUntrustedEndpoints) {
    ASSERT_TRUE(m_ca.Ok());
    FakeSiteVerify fake(&m_ca);
    ASSERT_TRUE(fake.Ok());
    // The script would pass, so a row that ends in an error owes it to the connection and not to
    // the answer.
    fake.Script({200, R"({"success":true,"hostname":"example.org"})"});
    // A port nothing listens on: bound, never listened, so a connection is refused.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, which lets the system choose a free one. getsockname then writes
    // the chosen port back into `address` for the URL.
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string refusedUrl =
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/siteverify";
    TestCertificateAuthority otherCa("other");
    ASSERT_TRUE(otherCa.Ok());
    struct Case {
        const char* name;
        std::string url;
        std::string caFile;
    };
    // The last row takes what follows the last colon of the fake's URL, its port onward, and puts
    // http in front, so a plain request arrives where a TLS handshake is expected.
    const Case kCases[] = {
        {"connection refused", refusedUrl, m_ca.CaFile()},
        {"certificate of a CA not trusted", fake.Url(), otherCa.CaFile()},
        {"plain HTTP to a TLS endpoint",
         "http://127.0.0.1:" + fake.Url().substr(fake.Url().rfind(':') + 1), m_ca.CaFile()},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const SiteVerifyClient client(SiteVerifyProvider::Turnstile, row.url, kSecret, kTimeoutMs,
                                      row.caFile);
        const BotCheckResult result = client.Verify(kToken, kClient, kHosts, "");
        EXPECT_EQ(result.outcome, BotCheckOutcome::VerifierError) << result.reason;
        EXPECT_EQ(result.reason.find(kSecret), std::string::npos);
    }
    // The socket stays open until the rows are done. Closed earlier, its port could be given to
    // another process, and the refused connection might succeed.
    close(closed);
}

TEST_F(SiteVerifyTest, PlainHttpToLoopbackAndTokensRefusedUnasked) {
    FakeSiteVerify fake(nullptr);
    ASSERT_TRUE(fake.Ok());
    fake.Script({200, R"({"success":true,"hostname":"example.org"})"});
    const SiteVerifyClient client(SiteVerifyProvider::Hcaptcha, fake.Url(), kSecret, kTimeoutMs);
    EXPECT_TRUE(client.Verify(kToken, kClient, kHosts, "").IsPassed());
    // This count is the baseline for the last check: the two refused tokens below must not raise
    // it.
    EXPECT_EQ(fake.Requests(), 1);
    struct Case {
        const char* name;
        std::string token;
        const char* reason;
    };
    const Case kCases[] = {
        {"no token", "", "no h-captcha-response field"},
        {"token past its bound", std::string(kMaxBotCheckTokenBytes + 1, 't'), "longer than"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const BotCheckResult result = client.Verify(row.token, kClient, kHosts, "");
        EXPECT_EQ(result.outcome, BotCheckOutcome::Failed);
        EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    }
    // A token of exactly the bound still goes out, so the limit is inclusive, and this is the
    // second and last request that the fake sees.
    EXPECT_TRUE(
        client.Verify(std::string(kMaxBotCheckTokenBytes, 't'), kClient, kHosts, "").IsPassed());
    EXPECT_EQ(fake.Requests(), 2);  // the refused ones never reached the provider
}

}  // namespace
}  // namespace larkpost
