// The Send command of a form on the open web, through the dispatch with a
// fake request that serves the host's server variables: the origin and rate
// refusals (403, 429 with Retry-After, pages of our own) in their place
// between the form's own checks and the policy's server check, no connection
// for a refused Send (counted by a relay on a free port, so no privilege is
// needed), and the report of every Send to the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::ScriptedSmtpPeer;
using Fields = larkpost::test::FormFields;
using Variables = std::map<std::string, std::string>;

constexpr const char* kServer = "127.0.0.138";         // the form's server, as the policy allows
constexpr const char* kOtherServer = "127.0.0.137";    // one the policy does not allow
constexpr const char* kNobodyListens = "127.0.0.139";  // nothing on port 25
constexpr const char* kOkPage = "http://example.org/thanks";

// These defaults make a form that passes its own checks, so a case lists just the fields it
// changes: {{"from", ""}} tests an empty sender and {} posts the form as it stands.
std::string FormBody(const Fields& changes) {
    return larkpost::test::FormBody({{"server", kServer},
                                     {"to", "ann@example.org"},
                                     {"cc", ""},
                                     {"bcc", ""},
                                     {"from", "form@example.org"},
                                     {"subject", "Hello"},
                                     {"body", "Text"},
                                     {"subjectprefix", ""},
                                     {"okpage", kOkPage}},
                                    changes);
}

constexpr DWORD kRefused = HSE_LARKPOST_SEND_REFUSED;
constexpr DWORD kDelivered = HSE_LARKPOST_SEND_DELIVERED;

struct GuardCase {
    const char* name;
    Fields changes;
    Variables variables;
    int status;  // 0: redirected
    UINT page;   // the page answered, or 0 for a redirect
    DWORD outcome;
};

class PublicFormSend : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so the variable is cleared lest a later test
    // load a policy file that is gone. An empty m_path means that no policy file was recorded and
    // there is nothing to remove.
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }

    // Writes the policy to a file of its own and has the extension load it. It returns void
    // because the ASSERT macros leave the function with a plain return.
    void StartWith(const std::string& policyText) {
        std::string name = testing::TempDir() + "larkpost-policy-XXXXXX";
        // mkstemp replaces the XXXXXX inside `name` itself, so the string must be writable and
        // holds the real path only after this call.
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, policyText.data(), policyText.size()),
                  static_cast<ssize_t>(policyText.size()));
        close(fd);
        m_path = name;
        // The path must be in the environment before GetExtensionVersion runs; the Posts that
        // follow are answered under that policy.
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }

    // Runs one Send and hands back the request, which holds the status, headers, body, redirect
    // and reports for the test to read. Server variables come from the caller alone: without
    // REMOTE_ADDR in the map, the case is that of a host naming no client.
    std::unique_ptr<FakeRequest> Post(const Fields& changes, const Variables& variables) {
        auto request = std::make_unique<FakeRequest>("POST", "Send", FormBody(changes));
        for (const auto& [name, value] : variables) {
            request->Variable(name, value);
        }
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    void ExpectAnswers(const std::vector<GuardCase>& rows, ScriptedSmtpPeer* mailServer,
                       long refillS);

    CFormMailExtension extension;
    std::string m_path;
};

// The number a 429 answer asks the client to wait, from its Retry-After line.
long RetryAfter(const std::string& headers) {
    const std::string field = "Retry-After: ";
    const size_t at = headers.find(field);
    // A missing header gives -1, which fails the range check on the wait; atol stops at the line's
    // CR, so the rest of the headers does no harm.
    return at == std::string::npos ? -1 : std::atol(headers.c_str() + at + field.size());
}

// Posts each row and checks its answer and its report; a delivered row waits
// for `mailServer` to see the mail. A 429 asks the client to wait at most
// `refillS` seconds, the time one Send takes to come back, and at least ten less.
void PublicFormSend::ExpectAnswers(const std::vector<GuardCase>& rows, ScriptedSmtpPeer* mailServer,
                                   long refillS) {
    int delivered = 0;
    for (const GuardCase& row : rows) {
        SCOPED_TRACE(row.name);
        const auto request = Post(row.changes, row.variables);
        ASSERT_EQ(request->Reports().size(), 1u);
        const FakeRequest::SendReport& report = request->Reports()[0];
        EXPECT_EQ(report.outcome, row.outcome);
        EXPECT_EQ(report.page, row.page);
        EXPECT_EQ(report.client, row.variables.at("REMOTE_ADDR"));
        if (row.status == 0) {
            ASSERT_NE(mailServer, nullptr);
            ASSERT_TRUE(mailServer->WaitForEnd(10000, ++delivered));
            EXPECT_EQ(request->Redirect(), kOkPage);
            EXPECT_GT(report.smtpMicroseconds, 0u);
            continue;
        }
        EXPECT_EQ(report.smtpMicroseconds, 0u);
        EXPECT_EQ(request->StatusCode(), row.status);
        if (row.status == 403) {
            EXPECT_EQ(request->Status(), "403 Forbidden");
            EXPECT_EQ(request->Headers(), "Content-Type: text/html\r\n\r\n");
            EXPECT_EQ(request->Body(), LoadHtmlPage(IDR_HTML_ORIGIN_REFUSED).Str());
        } else if (row.status == 429) {
            const long wait = RetryAfter(request->Headers());
            EXPECT_GT(wait, refillS - 10);
            EXPECT_LE(wait, refillS);
            EXPECT_EQ(request->Status(), "429 Too Many Requests");
            EXPECT_EQ(request->Headers(), "Content-Type: text/html\r\nRetry-After: " +
                                              std::to_string(wait) + "\r\n\r\n");
            EXPECT_EQ(
                request->Body(),
                FormatHtmlPage(IDR_HTML_RATE_EXCEEDED, std::to_string(wait).c_str(), "").Str());
        } else {
            EXPECT_EQ(request->Headers(), "\r\n");
        }
    }
}

// The mail server is the policy's relay on a free port, so no privilege is
// needed; it sees a connection for each delivered row and none for the rest.
TEST_F(PublicFormSend, OriginAndRateRefusalsComeBeforeAnyConnection) {
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start("127.0.0.1", 0));
    StartWith(
        "allow-origin = https://www.example.org\nsend-rate = 3/hour\n"
        "server = 127.0.0.1:" +
        std::to_string(mailServer.Port()) + "\n");
    const Variables listed = {{"REMOTE_ADDR", "192.0.2.1"},
                              {"HTTP_ORIGIN", "https://www.example.org"}};
    const Variables crossOrigin = {{"REMOTE_ADDR", "192.0.2.1"},
                                   {"HTTP_ORIGIN", "https://evil.example"}};
    const std::vector<GuardCase> kCases = {
        {"another origin", {}, crossOrigin, 403, IDR_HTML_ORIGIN_REFUSED, kRefused},
        {"neither Origin nor Referer",
         {},
         {{"REMOTE_ADDR", "192.0.2.1"}},
         403,
         IDR_HTML_ORIGIN_REFUSED,
         kRefused},
        {"the form's own checks come first",
         {{"from", ""}},
         crossOrigin,
         200,
         IDR_HTML_NO_FROM,
         kRefused},
        {"listed origin: delivered", {}, listed, 0, 0, kDelivered},
        {"the Referer of a listed page: delivered",
         {},
         {{"REMOTE_ADDR", "192.0.2.1"}, {"HTTP_REFERER", "https://www.example.org/contact"}},
         0,
         0,
         kDelivered},
        {"a third Send within the hour: delivered", {}, listed, 0, 0, kDelivered},
        {"a fourth Send within the hour", {}, listed, 429, IDR_HTML_RATE_EXCEEDED, kRefused},
        {"another client still sends",
         {},
         {{"REMOTE_ADDR", "192.0.2.2"}, {"HTTP_ORIGIN", "https://www.example.org"}},
         0,
         0,
         kDelivered},
    };
    // One Send comes back every 20 minutes.
    ExpectAnswers(kCases, &mailServer, 1200);
    mailServer.Stop();
    EXPECT_EQ(mailServer.ConnectionCount(), 4);
}

// The origin and the rate come before the policy's server check, and a Send
// the server check refuses still counts. No row connects: a server the
// policy refuses would be one where nothing listens.
TEST_F(PublicFormSend, OriginAndRateRefusalsComeBeforeTheServerCheck) {
    StartWith(
        "allow-origin = https://www.example.org\nsend-rate = 1/hour\n"
        "allow-server = 127.0.0.138\n");
    const Variables listed = {{"REMOTE_ADDR", "192.0.2.1"},
                              {"HTTP_ORIGIN", "https://www.example.org"}};
    const Variables crossOrigin = {{"REMOTE_ADDR", "192.0.2.1"},
                                   {"HTTP_ORIGIN", "https://evil.example"}};
    const std::vector<GuardCase> kCases = {
        {"the origin comes before the server",
         {{"server", kOtherServer}},
         crossOrigin,
         403,
         IDR_HTML_ORIGIN_REFUSED,
         kRefused},
        {"listed origin, server not allowed (a Send counted)",
         {{"server", kOtherServer}},
         listed,
         200,
         IDR_HTML_SERVER_REFUSED,
         kRefused},
        {"the rate comes before the server",
         {{"server", kOtherServer}},
         listed,
         429,
         IDR_HTML_RATE_EXCEEDED,
         kRefused},
    };
    // The one Send of the hour comes back after an hour.
    ExpectAnswers(kCases, nullptr, 3600);
}

// Needs no root, since no mail server is started: four rows are refused beforehand and the last
// one fails to connect.
TEST_F(PublicFormSend, EverySendIsReportedWithItsClient) {
    StartWith("trust-proxy = 127.0.0.1\n");
    const Variables viaProxy = {{"REMOTE_ADDR", "127.0.0.1"},
                                {"LARKPOST_FRONT", "http"},
                                {"HTTP_X_FORWARDED_FOR", "198.51.100.7"}};
    struct Case {
        const char* name;
        Fields changes;
        Variables variables;
        FakeRequest::SendReport want;
    };
    // The numbers in `want` are the error, the recipients and the SMTP time. A refused Send
    // reports 0 recipients even when `to` is filled, as in the first row; the failed one reports
    // 3, for ann in `to` and bob and eve in `cc`.
    const Case kCases[] = {
        {"no server",
         {{"server", ""}},
         {{"REMOTE_ADDR", "192.0.2.1"}},
         {HSE_LARKPOST_SEND_REFUSED, IDR_HTML_NO_SERVER, 0, 0, 0, "192.0.2.1", ""}},
        {"no recipient",
         {{"to", ""}},
         viaProxy,
         {HSE_LARKPOST_SEND_REFUSED, IDR_HTML_NO_RECIPIENTS, 0, 0, 0, "198.51.100.7", kServer}},
        {"a proxy's header over FastCGI names nobody",
         {{"to", ""}},
         {{"REMOTE_ADDR", "127.0.0.1"},
          {"LARKPOST_FRONT", "fastcgi"},
          {"HTTP_X_FORWARDED_FOR", "198.51.100.7"}},
         {HSE_LARKPOST_SEND_REFUSED, IDR_HTML_NO_RECIPIENTS, 0, 0, 0, "127.0.0.1", kServer}},
        {"a host that names no client",
         {{"from", ""}},
         {},
         {HSE_LARKPOST_SEND_REFUSED, IDR_HTML_NO_FROM, 0, 0, 0, "-", kServer}},
        {"nothing listens: failed with the error shown",
         {{"server", kNobodyListens}, {"cc", "bob@example.org, eve@example.org"}},
         viaProxy,
         {HSE_LARKPOST_SEND_FAILED, IDR_HTML_CONNECT_FAILED, 10061, 3, 1, "198.51.100.7",
          kNobodyListens}},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = Post(row.changes, row.variables);
        ASSERT_EQ(request->Reports().size(), 1u);
        const FakeRequest::SendReport& got = request->Reports()[0];
        EXPECT_EQ(got.outcome, row.want.outcome);
        EXPECT_EQ(got.page, row.want.page);
        EXPECT_EQ(got.error, row.want.error);
        EXPECT_EQ(got.recipients, row.want.recipients);
        // The time differs from run to run, so the 1 in the table means just "some time was spent"
        // and both sides are reduced to zero or not zero.
        EXPECT_EQ(got.smtpMicroseconds > 0, row.want.smtpMicroseconds > 0);
        EXPECT_EQ(got.client, row.want.client);
        EXPECT_EQ(got.mailServer, row.want.mailServer);
    }
    // The Default command sends nothing and reports nothing.
    FakeRequest page("GET", "Default");
    // Goes through the same extension after the Sends above, on a request of its own, so its list
    // of reports starts empty.
    extension.HttpExtensionProc(page.Ecb());
    EXPECT_TRUE(page.Reports().empty());
}

}  // namespace
