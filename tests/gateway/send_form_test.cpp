// SendForm through the dispatch with a fake request: the fields and files it
// delivers to a scripted mail server (127.0.0.183), the same stream however
// the body arrives; every refusal before any connection (127.0.0.185, where
// nothing listens, so a connection attempt would answer 111), as a page and
// as JSON; origin, rate and CORS; the mail server's failures; and each
// SendForm's report to the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "message/mail_attachment.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::PeerStep;
using larkpost::test::ScriptedSmtpPeer;
using Variables = std::map<std::string, std::string>;
using namespace std::string_literals;

constexpr const char* kServer = "127.0.0.183";          // a scripted mail server, as root
constexpr const char* kRefusingServer = "127.0.0.184";  // one that refuses the recipient
constexpr const char* kNobodyListens = "127.0.0.185";   // nothing on port 25
constexpr const char* kOkPage = "http://example.org/thanks";
// Multipart puts two more hyphens before this, so a delimiter is 33 bytes long and starts with six
// hyphens. No part's value may hold that delimiter, since nothing here checks for it.
constexpr const char* kBoundary = "----formBoundary7MA4YWxkTrZu0gW";
constexpr const char* kJson = "application/json";
// In this suite this goes with a form turned down before any connection, and kFailed with one that
// passed the checks and then failed at the mail server.
constexpr DWORD kRefused = HSE_LARKPOST_SEND_REFUSED;
constexpr DWORD kFailed = HSE_LARKPOST_SEND_FAILED;

// One part of a multipart/form-data body: a field, or a file when
// `fileName` is given.
struct Part {
    std::string name;
    std::string value;
    // Null makes the part a plain field. An empty string still writes filename="", which is what a
    // browser sends for a file input with no file chosen.
    const char* fileName = nullptr;
    // Null leaves out the part's Content-Type line, and a field or a file may do so. Both pointers
    // are borrowed, so they must outlive the Part; the tests pass literals.
    const char* type = nullptr;
};

// Names, file names and values go in raw, without escaping, so a quote in a name would end it
// early. Values are std::string and are appended by length, so zero bytes in a file survive.
std::string Multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& part : parts) {
        body +=
            "--"s + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.fileName != nullptr) {
            body += "; filename=\""s + part.fileName + "\"";
        }
        body += "\r\n";
        if (part.type != nullptr) {
            body += "Content-Type: "s + part.type + "\r\n";
        }
        // The first line break ends the part's headers with an empty line. The one after the value
        // belongs to the next delimiter, not to the value, so an empty value is still followed by
        // a line break.
        body += "\r\n" + part.value + "\r\n";
    }
    // The two hyphens after the boundary mark the end of the form. With no parts at all the body
    // is just this closing line.
    return body + "--" + kBoundary + "--\r\n";
}

// Must name the same boundary Multipart writes, without the two leading hyphens of the delimiter.
std::string MultipartType() {
    return "multipart/form-data; boundary="s + kBoundary;
}

// The nine fields for a server, with `more` parts after them.
std::vector<Part> Form(const char* server, std::vector<Part> more = {}) {
    // The order matters: a test overwrites body as parts[4] and okpage as parts[5]. Additions go
    // in after these, so the positions hold.
    std::vector<Part> parts = {
        {"server", server},   {"to", "ann@example.org"}, {"from", "visitor@example.org"},
        {"subject", "Hello"}, {"body", "Text"},          {"okpage", kOkPage}};
    parts.insert(parts.end(), more.begin(), more.end());
    return parts;
}

// The message goes in as it is, so callers pass it already escaped for JSON, with a quote written
// as a backslash and a quote. The tests compare the whole string, so the order of the members
// counts too.
std::string Json(UINT page, DWORD error, const std::string& message) {
    return "{\"ok\":false,\"page\":" + std::to_string(page) +
           ",\"error\":" + std::to_string(error) + ",\"message\":\"" + message + "\"}";
}

// 10061 is Winsock's number for a refused connection, WSAECONNREFUSED. Rows that expect this
// answer thereby prove that the form passed the checks and a connection was tried.
std::string ConnectFailedJson() {
    return Json(IDR_HTML_CONNECT_FAILED, 10061,
                "Connecting to the mail server failed (error 10061)");
}

class SendFormTest : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so a variable left set would hand this test's
    // policy to the next one. It is cleared even if StartWith never ran; the file is removed only
    // when there is one.
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }

    // Puts the policy in a temporary file, names that file in the environment and only then calls
    // GetExtensionVersion, so that both are in place when the extension starts. It returns void
    // because the ASSERT macros leave the function with a plain return.
    void StartWith(const std::string& policyText) {
        std::string name = testing::TempDir() + "larkpost-policy-XXXXXX";
        // mkstemp writes the real name over the six X's, so it needs the string's own writable
        // buffer.
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, policyText.data(), policyText.size()),
                  static_cast<ssize_t>(policyText.size()));
        close(fd);
        m_path = name;
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }

    // POSTs `body` to SendForm; `available` bytes come with the request and
    // the rest through ReadClient in pieces of at most `chunk`.
    std::unique_ptr<FakeRequest> Post(const std::string& body, const std::string& type,
                                      const Variables& variables = {},
                                      size_t available = std::string::npos, size_t chunk = 0) {
        // Each request made here has the same client address, which matters in the rate test,
        // where several posts in a row must count together.
        auto request = std::make_unique<FakeRequest>("POST", "SendForm", body);
        request->ContentType(type).Variable("REMOTE_ADDR", "192.0.2.1");
        // npos stands for "not given", because 0 is a real choice: nothing comes with the request
        // and the whole body has to be read. `chunk` has no effect unless `available` is given.
        if (available != std::string::npos) {
            request->Available(available).ReadChunk(chunk);
        }
        for (const auto& [name, value] : variables) {
            request->Variable(name, value);
        }
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    // GoogleTest builds a new fixture for each test, so each one starts with an extension of its
    // own and no policy until StartWith is called.
    CFormMailExtension extension;
    // Empty until StartWith has written its file, which tells TearDown whether there is something
    // to remove.
    std::string m_path;
};

// The data stream after the header block, which holds the date and the
// Message-ID: the same for the same form.
std::string StreamAfterHeader(const std::string& received) {
    // The search for the empty line starts at DATA, so nothing earlier in the session can match.
    // The result begins with that empty line's own line breaks, and is empty when either mark is
    // missing.
    const size_t data = received.find("DATA\r\n");
    const size_t body = received.find("\r\n\r\n", data);
    return data == std::string::npos || body == std::string::npos ? "" : received.substr(body);
}

TEST_F(SendFormTest, DeliversFieldsAndFilesAnsweringWithJsonOrARedirect) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    // The 1 is the number of recipients, not of sessions: this one script serves all four mails
    // the test sends.
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start(kServer, 25));
    // The s suffix keeps the zero bytes, at the first of which a plain literal would end. The
    // content also holds the text #BOUNDARY#, a line starting with two hyphens and a byte that is
    // not UTF-8, none of which may disturb the form's parsing or the mail.
    const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR#BOUNDARY#\r\n--\xff"s;
    // The repeated tag shows that both values are kept, in order. The picture carries a browser's
    // made-up path, of which only the last component may reach the mail.
    std::vector<Part> parts = Form(kServer, {{"phone", "555 0100"},
                                             {"company", "Acme"},
                                             {"tag", "one"},
                                             {"tag", "two"},
                                             {"picture", png, "C:\\fakepath\\a b.png", "image/png"},
                                             {"empty", "", "", "application/octet-stream"}});
    // The text holds a line that would end a mail part early if the message used #BOUNDARY# as its
    // own boundary, so another one has to be chosen.
    parts[4].value = "Hello\r\n--#BOUNDARY#\r\nstill the text";
    parts[5].value = "";  // no okpage: a JSON answer needs none
    const std::string body = Multipart(parts);

    struct Split {
        const char* name;
        size_t available;
        size_t chunk;
    };
    // With 100 and 7, the rest of the body comes in pieces of at most seven bytes, so each 33-byte
    // delimiter in it is spread over at least five reads. A parser that looked for delimiters
    // within a single piece would miss them.
    const Split kSplits[] = {
        {"whole", std::string::npos, 0}, {"byte by byte", 0, 1}, {"odd pieces", 100, 7}};
    std::string first;
    int delivered = 0;
    for (const Split& split : kSplits) {
        SCOPED_TRACE(split.name);
        const auto request = Post(body, MultipartType(), {{"HTTP_ACCEPT", "application/json"}},
                                  split.available, split.chunk);
        EXPECT_EQ(request->Status(), "200 OK");
        EXPECT_EQ(request->Headers(), "Content-Type: application/json\r\n\r\n");
        EXPECT_EQ(request->Body(), "{\"ok\":true}");
        // An ASSERT, because the next lines index the first report and would read past the end of
        // an empty list.
        ASSERT_EQ(request->Reports().size(), 1u);
        EXPECT_EQ(request->Reports()[0].outcome, HSE_LARKPOST_SEND_DELIVERED);
        EXPECT_EQ(request->Reports()[0].mailServer, kServer);
        // The count goes up first, so this waits for that many sessions to end; the next line's
        // index is zero-based and therefore one less. Reading before the end could see half a
        // mail.
        ASSERT_TRUE(mailServer.WaitForEnd(10000, ++delivered));
        const std::string stream = StreamAfterHeader(mailServer.Received(delivered - 1));
        // The first way of sending sets the reference for the other two. Had it come out empty,
        // the searches after the loop would fail, so an empty stream can't pass unnoticed.
        if (first.empty()) {
            first = stream;
        }
        EXPECT_EQ(stream, first);
    }
    // The boundary is named in the header block, which `first` leaves out, so the whole session is
    // searched here.
    const std::string received = mailServer.Received(0);
    // The typed boundary made the message choose its own, named in the header.
    EXPECT_EQ(received.find("boundary=\"#BOUNDARY#\""), std::string::npos);
    EXPECT_NE(received.find("boundary=\"=_"), std::string::npos);
    // The other fields follow the typed text after an empty line, one "name: value" line each, in
    // the order of the form.
    EXPECT_NE(first.find("Hello\r\n--#BOUNDARY#\r\nstill the text\r\n\r\nphone: 555 0100\r\n"
                         "company: Acme\r\ntag: one\r\ntag: two"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("Content-Type: image/png; name=\"a b.png\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=\"a b.png\"\r\n\r\n" +
                         larkpost::EncodeBase64Lines(png.data(), png.size())),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("name=\"empty\""), std::string::npos);  // a file input left empty
    EXPECT_EQ(first.find("filename=attachment"), std::string::npos);

    // Form-encoded, answered as a page: a redirect, the fields in a plain text.
    const auto page = Post(larkpost::test::FormBody({{"server", kServer},
                                                     {"to", "ann@example.org"},
                                                     {"from", "visitor@example.org"},
                                                     {"okpage", kOkPage},
                                                     {"body", "Hi"},
                                                     {"zip", "12345"}},
                                                    {}),
                           "application/x-www-form-urlencoded");
    // No HTTP_ACCEPT was given this time, so the answer is the redirect and okpage is needed.
    EXPECT_EQ(page->Redirect(), kOkPage);
    ASSERT_TRUE(mailServer.WaitForEnd(10000, ++delivered));
    const std::string plain = mailServer.Received(delivered - 1);
    // The lone dot directly after the zip line shows that nothing follows the fields: without
    // files the mail is a single text and has no closing boundary.
    EXPECT_NE(plain.find("\r\n\r\nHi\r\n\r\nzip: 12345\r\n.\r\n"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("multipart"), std::string::npos);
    mailServer.Stop();
    EXPECT_TRUE(mailServer.Mismatches().empty());
}

// Each row is refused before any connection, or, when `page` is 111, passes
// every check and fails to connect where nothing listens.
TEST_F(SendFormTest, RefusalsAsPagesAndAsJson) {
    // The byte limit is for all files together: 12345 and 67890 make exactly 10 and pass, while
    // 12345 and 678901 make 11 and are refused. The honeypot line names the field that people
    // leave empty.
    StartWith(
        "allow-server = 127.0.0.185\nmax-attachments = 2\nmax-attachment-bytes = 10\n"
        "honeypot = website\n");
    const std::string type = MultipartType();
    const std::string kForm = "application/x-www-form-urlencoded";
    struct Case {
        const char* name;
        std::string body;
        std::string type;
        // Adds the Accept header that asks for JSON. The same error may then have another status:
        // an empty server field answers 400 as JSON but 200 as a page.
        bool json;
        int status;  // 0: redirected
        UINT page;   // 0: answered as delivered
        // What the host is told, which may differ from what the visitor sees: a filled honeypot
        // looks delivered in the answer but is reported as HSE_LARKPOST_SEND_HONEYPOT.
        DWORD outcome;
        std::string answer;  // the JSON, or for a page its first and second texts below
        std::string first = "";
        std::string second = "";
    };
    // In the row without a closing boundary, the first two parts take 97 bytes each, so cutting at
    // 200 leaves them whole plus the six hyphens that begin the third delimiter. An echoed value
    // longer than kMaxEchoedValueBytes loses the excess and gains a UTF-8 ellipsis, the bytes E2
    // 80 A6. An empty server field wins over a filled honeypot, and one filled honeypot value is
    // enough even if a later one is empty.
    const Case kCases[] = {
        {"files at their bounds pass every check",
         Multipart(
             Form(kNobodyListens, {{"f", "12345", "a", nullptr}, {"g", "67890", "b", nullptr}})),
         type, true, 502, IDR_HTML_CONNECT_FAILED, kFailed, ConnectFailedJson()},
        {"one file past the bound",
         Multipart(
             Form(kNobodyListens,
                  {{"f", "1", "a", nullptr}, {"g", "2", "b", nullptr}, {"h", "3", "c", nullptr}})),
         type, true, 403, IDR_HTML_TOO_MANY_ATTACHMENTS, kRefused,
         Json(125, 0, "More files were attached than the 2 this site allows.")},
        {"one file past the bound, as a page",
         Multipart(
             Form(kNobodyListens,
                  {{"f", "1", "a", nullptr}, {"g", "2", "b", nullptr}, {"h", "3", "c", nullptr}})),
         type, false, 403, IDR_HTML_TOO_MANY_ATTACHMENTS, kRefused, "", "2"},
        {"one byte past the bound",
         Multipart(
             Form(kNobodyListens, {{"f", "12345", "a", nullptr}, {"g", "678901", "b", nullptr}})),
         type, true, 403, IDR_HTML_ATTACHMENTS_TOO_LARGE, kRefused,
         Json(126, 0, "The attached files are larger than the 10 bytes this site allows in all.")},
        {"a file input left empty is no file",
         Multipart(
             Form(kNobodyListens,
                  {{"f", "1", "a", nullptr}, {"g", "2", "b", nullptr}, {"h", "", "", nullptr}})),
         type, true, 502, IDR_HTML_CONNECT_FAILED, kFailed, ConnectFailedJson()},
        {"an unnamed file with bytes counts",
         Multipart(
             Form(kNobodyListens,
                  {{"f", "1", "a", nullptr}, {"g", "2", "b", nullptr}, {"h", "3", "", nullptr}})),
         type, true, 403, IDR_HTML_TOO_MANY_ATTACHMENTS, kRefused,
         Json(125, 0, "More files were attached than the 2 this site allows.")},
        {"no server, as JSON", Multipart(Form("")), type, true, 400, IDR_HTML_NO_SERVER, kRefused,
         Json(112, 0, "The server field is empty.")},
        {"no server, as a page", Multipart(Form("")), type, false, 200, IDR_HTML_NO_SERVER,
         kRefused, ""},
        {"no okpage, as a page", "server=127.0.0.185&to=a%40example.org&from=f%40example.org",
         kForm, false, 200, IDR_HTML_NO_OKPAGE, kRefused, ""},
        {"no okpage, as JSON: none needed",
         "server=127.0.0.185&to=a%40example.org&from=f%40example.org", kForm, true, 502,
         IDR_HTML_CONNECT_FAILED, kFailed, ConnectFailedJson()},
        {"no recipient", "server=127.0.0.185&from=f%40example.org&to=+%2C+", kForm, true, 400,
         IDR_HTML_NO_RECIPIENTS, kRefused,
         Json(109, 0, "No recipient was given in to, cc or bcc.")},
        {"a server the policy does not allow",
         "server=127.0.0.9&to=a%40example.org&from=f%40example.org&okpage=x", kForm, false, 200,
         IDR_HTML_SERVER_REFUSED, kRefused, "", "127.0.0.9"},
        {"a server the policy does not allow, as JSON",
         "server=<127.0.0.9>&to=a%40example.org&from=f%40example.org", kForm, true, 403,
         IDR_HTML_SERVER_REFUSED, kRefused,
         Json(120, 0,
              "The mail server \\\"<127.0.0.9>\\\" is not allowed by this site's mail policy.")},
        {"an echoed value at the bound is whole and unmarked",
         "server=" + std::string(larkpost::kMaxEchoedValueBytes, 's') +
             "&to=a%40example.org&from=f%40example.org",
         kForm, true, 403, IDR_HTML_SERVER_REFUSED, kRefused,
         Json(120, 0,
              "The mail server \\\"" + std::string(larkpost::kMaxEchoedValueBytes, 's') +
                  "\\\" is not allowed by this site's mail policy.")},
        {"an echoed value one byte past it is cut and marked",
         "server=" + std::string(larkpost::kMaxEchoedValueBytes, 's') +
             "t&to=a%40example.org&from=f%40example.org",
         kForm, true, 403, IDR_HTML_SERVER_REFUSED, kRefused,
         Json(120, 0,
              "The mail server \\\"" + std::string(larkpost::kMaxEchoedValueBytes, 's') +
                  "\xE2\x80\xA6\\\" is not allowed by this site's mail policy.")},
        {"to given twice",
         "server=127.0.0.185&to=a%40example.org&TO=b%40example.org&from=f%40example.org", kForm,
         true, 400, IDR_HTML_FIELD_REFUSED, kRefused,
         Json(127, 0, "The field \\\"TO\\\" can't be sent: it is given twice.")},
        {"a control byte in another field, as a page",
         "server=127.0.0.185&to=a%40example.org&from=f%40example.org&okpage=x&note=a%01", kForm,
         false, 400, IDR_HTML_FIELD_REFUSED, kRefused, "", "note",
         "its value holds a control character"},
        {"a type SendForm does not read", "{}", "application/json", true, 400,
         IDR_HTML_FORM_UNREADABLE, kRefused,
         Json(128, 0,
              "The form's data can't be read: its type is neither "
              "application/x-www-form-urlencoded nor multipart/form-data.")},
        {"no closing boundary", Multipart(Form(kNobodyListens)).substr(0, 200), type, true, 400,
         IDR_HTML_FORM_UNREADABLE, kRefused,
         Json(128, 0, "The form's data can't be read: it ends before its closing boundary.")},
        {"a part without Content-Disposition",
         "--"s + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + kBoundary + "--", type,
         true, 400, IDR_HTML_FORM_UNREADABLE, kRefused,
         Json(128, 0,
              "The form's data can't be read: a part has no Content-Disposition naming form-data "
              "and a field.")},
        {"a boundary MIME does not allow", "----", "multipart/form-data; boundary=\"a\\\"b\"", true,
         400, IDR_HTML_FORM_UNREADABLE, kRefused,
         Json(128, 0,
              "The form's data can't be read: its multipart boundary is missing or not one MIME "
              "allows.")},
        {"the honeypot filled, as JSON",
         Multipart(Form(kNobodyListens, {{"website", "http://spam.example"}})), type, true, 200, 0,
         HSE_LARKPOST_SEND_HONEYPOT, "{\"ok\":true}"},
        {"the honeypot filled, as a page", Multipart(Form(kNobodyListens, {{"website", "x"}})),
         type, false, 0, 0, HSE_LARKPOST_SEND_HONEYPOT, ""},
        {"the honeypot filled, then given again empty",
         Multipart(Form(kNobodyListens, {{"website", "x"}, {"website", ""}})), type, true, 200, 0,
         HSE_LARKPOST_SEND_HONEYPOT, "{\"ok\":true}"},
        {"the honeypot left empty", Multipart(Form(kNobodyListens, {{"website", ""}})), type, true,
         502, IDR_HTML_CONNECT_FAILED, kFailed, ConnectFailedJson()},
        {"the honeypot filled, a form's own error first", Multipart(Form("", {{"website", "x"}})),
         type, true, 400, IDR_HTML_NO_SERVER, kRefused, Json(112, 0, "The server field is empty.")},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request =
            Post(row.body, row.type, row.json ? Variables{{"HTTP_ACCEPT", kJson}} : Variables{});
        ASSERT_EQ(request->Reports().size(), 1u);
        EXPECT_EQ(request->Reports()[0].outcome, row.outcome);
        EXPECT_EQ(request->Reports()[0].page, row.page);
        // A redirect is checked by its target alone; the status and body checks below are for the
        // other answers.
        if (row.status == 0) {
            EXPECT_EQ(request->Redirect(), kOkPage);
            continue;
        }
        EXPECT_EQ(request->StatusCode(), row.status);
        if (row.json) {
            EXPECT_EQ(request->Headers(), "Content-Type: application/json\r\n\r\n");
            EXPECT_EQ(request->Body(), row.answer);
            continue;
        }
        // A page with status 200 goes out with an empty header block, while the other statuses
        // name the content type.
        EXPECT_EQ(request->Headers(),
                  row.status == 200 ? "\r\n" : "Content-Type: text/html\r\n\r\n");
        // These two pages have no places for texts, so they are compared as stored; the others are
        // filled with the row's two texts first.
        const bool fixed = row.page == IDR_HTML_NO_SERVER || row.page == IDR_HTML_NO_OKPAGE;
        EXPECT_EQ(request->Body(),
                  fixed ? LoadHtmlPage(row.page).Str()
                        : FormatHtmlPage(row.page, row.first.c_str(), row.second.c_str()).Str());
    }

    // SendForm takes only POST. The GET is turned down before it counts as a SendForm, so the host
    // gets no report.
    FakeRequest get("GET", "SendForm");
    extension.HttpExtensionProc(get.Ecb());
    EXPECT_EQ(get.StatusCode(), 501);
    EXPECT_TRUE(get.Reports().empty());

    // A body that ends early is never mailed.
    FakeRequest cut("POST", "SendForm", Multipart(Form(kNobodyListens)));
    // Ten bytes come with the request, the rest in reads of at most five, and one of those fails
    // before the body is whole. The page's text differs from the one for a body that arrived in
    // full but lacks its closing boundary.
    cut.ContentType(MultipartType())
        .Available(10)
        .ReadChunk(5)
        .ReadFaultAfter(40, FakeRequest::ReadFault::Fails);
    extension.HttpExtensionProc(cut.Ecb());
    EXPECT_EQ(cut.StatusCode(), 400);
    EXPECT_EQ(
        cut.Body(),
        FormatHtmlPage(IDR_HTML_FORM_UNREADABLE, "it ended before all its bytes came", "").Str());
}

// With allow-origin set, an answer to a listed origin names it and one to
// another names none; the origin and rate refusals as JSON, Retry-After kept.
TEST_F(SendFormTest, OriginRateAndCors) {
    // One send an hour makes the order of the posts below matter: the first uses up the allowance
    // and the later ones meet the limit.
    StartWith(
        "allow-origin = https://www.example.org\nsend-rate = 1/hour\n"
        "allow-server = 127.0.0.185\n");
    const std::string body = Multipart(Form(kNobodyListens));
    const Variables listed = {{"HTTP_ORIGIN", "https://www.example.org"}, {"HTTP_ACCEPT", kJson}};
    const std::string cors =
        "Vary: Origin\r\nAccess-Control-Allow-Origin: https://www.example.org\r\n";

    const auto first = Post(body, MultipartType(), listed);
    EXPECT_EQ(first->StatusCode(), 502);
    EXPECT_EQ(first->Headers(), "Content-Type: application/json\r\n" + cors + "\r\n");
    EXPECT_EQ(first->Body(), ConnectFailedJson());

    // The first post counts against the rate although its connection failed, so the same form is
    // now refused without another attempt.
    const auto second = Post(body, MultipartType(), listed);
    EXPECT_EQ(second->StatusCode(), 429);
    const std::string& headers = second->Headers();
    const size_t retry = headers.find("Retry-After: ");
    ASSERT_NE(retry, std::string::npos) << headers;
    // 13 is the length of "Retry-After: ". With the name found at 100 and the line ending at 117,
    // the number is the 4 characters from 113. It depends on the clock, so it is read from the
    // header and then expected in the message as well.
    const std::string seconds =
        headers.substr(retry + 13, headers.find("\r\n", retry) - retry - 13);
    EXPECT_EQ(headers,
              "Content-Type: application/json\r\n" + cors + "Retry-After: " + seconds + "\r\n\r\n");
    EXPECT_EQ(second->Body(),
              Json(124, 0,
                   "Too many mails have been sent through this form in a short while. Please "
                   "try again in " +
                       seconds + " seconds."));

    // The allowance is already spent, yet this answers 403 and not 429, so the origin is checked
    // before the rate. Vary is sent even when no origin is named, because a cache must still keep
    // answers to different origins apart.
    const auto other = Post(body, MultipartType(),
                            {{"HTTP_ORIGIN", "https://evil.example"}, {"HTTP_ACCEPT", kJson}});
    EXPECT_EQ(other->StatusCode(), 403);
    EXPECT_EQ(other->Headers(), "Content-Type: application/json\r\nVary: Origin\r\n\r\n");
    EXPECT_EQ(other->Body(), Json(123, 0, "This form may not be posted from this page."));

    const auto page = Post(body, MultipartType(), {{"HTTP_ORIGIN", "https://www.example.org"}});
    EXPECT_EQ(page->StatusCode(), 429);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. The seconds that follow aren't known in advance.
    EXPECT_EQ(page->Headers().rfind("Content-Type: text/html\r\n" + cors + "Retry-After: ", 0), 0u)
        << page->Headers();
}

TEST_F(SendFormTest, MailServerFailuresAsJson) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    const std::string refusal = "550 5.1.1 \"ann\" \\ <unknown> \xFF";
    // The empty first pattern sends the greeting before any command. There is no DATA step, since
    // with its only recipient refused the client has to go straight to QUIT.
    ScriptedSmtpPeer mailServer({{"", "220 test ESMTP\r\n"},
                                 {"HELO *", "250 hello\r\n"},
                                 {"MAIL FROM:*", "250 ok\r\n"},
                                 {"RCPT TO:*", refusal + "\r\n"},
                                 {"QUIT", "221 bye\r\n"}});
    ASSERT_TRUE(mailServer.Start(kRefusingServer, 25));
    const std::string body = Multipart(Form(kRefusingServer));
    // JSON is chosen even when it is only one of several types listed in the header.
    const auto json = Post(body, MultipartType(), {{"HTTP_ACCEPT", "text/html, application/json"}});
    EXPECT_EQ(json->StatusCode(), 502);
    EXPECT_EQ(json->Body(), Json(108, 22,
                                 "Sending the mail failed (error 22): 550 5.1.1 \\\"ann\\\" \\\\ "
                                 "<unknown> \\ufffd"));
    ASSERT_EQ(json->Reports().size(), 1u);
    EXPECT_EQ(json->Reports()[0].outcome, kFailed);
    EXPECT_EQ(json->Reports()[0].error, 22u);

    // The same failure as a page has status 200, where JSON has 502. The reply is given to
    // FormatHtmlPage raw, as that function does the escaping for HTML.
    const auto page = Post(body, MultipartType());
    EXPECT_EQ(page->StatusCode(), 200);
    EXPECT_EQ(page->Body(), FormatHtmlPage(IDR_HTML_SEND_FAILED, "22", refusal.c_str()).Str());
    mailServer.Stop();
    // Two posts and two connections: a refused recipient is not tried again.
    EXPECT_EQ(mailServer.ConnectionCount(), 2);
}

// Many SendForms at once through one extension: each reads its own body in
// pieces, shares only the policy and the rate limiter, and gets its own answer.
TEST_F(SendFormTest, ConcurrentRequestsShareOnlyThePolicyAndTheLimiter) {
    // The total rate is far above the 200 requests sent here, so the limiter is used by all
    // threads but never refuses one.
    StartWith(
        "honeypot = website\nsend-rate-total = 100000/second\n"
        "allow-server = 127.0.0.185\n");
    // The 5000-byte file makes the body long enough for many reads, so the threads' readings
    // overlap. Neither this form nor the refused one leads to a connection.
    const std::string trapped = Multipart(
        Form(kNobodyListens,
             {{"website", "x"}, {"f", std::string(5000, 'f'), "f.bin", "application/pdf"}}));
    const std::string refused = Multipart(Form("", {{"phone", "1"}}));
    constexpr int kThreads = 8;
    constexpr int kRequests = 25;
    std::vector<std::thread> threads;
    // Each thread adds only to its own element and the vector never grows while they run, so no
    // lock is needed.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by copy, because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                // Neighbouring threads send different forms at the same step, so an answer or a
                // body that crossed over to another request would show up as a wrong answer.
                const bool trap = (t + i) % 2 == 0;
                FakeRequest request("POST", "SendForm", trap ? trapped : refused);
                // The sizes vary to shift the timing: 0 to 888 bytes come with the request, and
                // the reads take from 1 byte in the first thread to 351 in the last.
                request.ContentType(MultipartType())
                    .Available(static_cast<size_t>(i * 37))
                    .ReadChunk(static_cast<size_t>(1 + t * 50))
                    .Variable("HTTP_ACCEPT", kJson)
                    .Variable("REMOTE_ADDR", "192.0.2." + std::to_string(t));
                extension.HttpExtensionProc(request.Ecb());
                const std::string expected =
                    trap ? "{\"ok\":true}" : Json(112, 0, "The server field is empty.");
                // Adds 1 for a request with a wrong answer or a number of reports other than one.
                // Counting here leaves the assertion to the main thread.
                wrong[t] += request.Body() != expected || request.Reports().size() != 1;
            }
        });
    }
    // The counts may be read only after all threads are joined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
