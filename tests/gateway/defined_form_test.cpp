// SendForm naming one of the operator's forms, through the dispatch with a
// fake request: the mail a scripted mail server (127.0.0.186) receives goes
// to the form's recipients only, with its subject prefix, Reply-To and From;
// every refusal before any connection (the relay 127.0.0.185, where nothing
// listens, so a Send that passes every check fails to connect, page 111),
// as a page, a redirect to the form's errorpage, and JSON; the form's own
// origins, rate, files and honeypot; page-recipients; and the form's name in
// the report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/resource_ids.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::FormBody;
using larkpost::test::FormFields;
using larkpost::test::ScriptedSmtpPeer;
using Variables = std::map<std::string, std::string>;

constexpr const char* kServer = "127.0.0.186";         // a scripted mail server, as root
// The tests run at once, so two servers on one address and port would collide, or one test would
// see the other's mail.
constexpr const char* kOtherServer = "127.0.0.188";    // another, for a test of its own
// The refusal tests use this address as the relay. A post that passes the checks fails quickly on
// a refused connection, which tells it apart from a post refused earlier without needing root or a
// server.
constexpr const char* kNobodyListens = "127.0.0.185";  // nothing on port 25
constexpr const char* kJson = "application/json";
constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr const char* kOkPage = "https://www.example.org/thanks";
constexpr const char* kErrorPage = "https://www.example.org/sorry";
// A marker compared by value in the row loop. An empty string can't serve, since rows also post
// empty fields, and those are not the same as missing ones.
const std::string kErase = "(no such field)";  // a row's change that removes the field

// The forms every refusal row posts to, and the relay where nobody listens.
const std::string kForms = std::string("server = ") + kNobodyListens +
                           "\n"
                           "honeypot = website\n"
                           "allow-origin = https://www.example.org\n"
                           "[form contact]\n"
                           "to = team@example.org\n"
                           "required = name,body\n"
                           "reply-to-field = email\n"
                           "[form jobs]\n"
                           "to = jobs@example.org\n"
                           "reply-to-field = email\n"
                           "okpage = https://www.example.org/thanks\n"
                           "errorpage = https://www.example.org/sorry\n"
                           "allow-origin = https://jobs.example.org\n"
                           "honeypot = url\n"
                           "max-attachments = 0\n";

// What a visitor fills in for the contact form.
const FormFields kContact = {{"form", "contact"},
                             {"name", "Ann"},
                             {"email", "ann@visitor.example"},
                             {"subject", "Hello"},
                             {"body", "Text"}};

// The JSON of a refusal that has no system error, hence error 0. The message is inserted as it
// stands, so quotes in it must be escaped by the caller.
std::string Json(UINT page, const std::string& message) {
    return "{\"ok\":false,\"page\":" + std::to_string(page) + ",\"error\":0,\"message\":\"" +
           message + "\"}";
}

// Each test first calls StartWith, which writes the policy to a temporary file and starts the
// extension on it, and then sends requests with Post. The extension lives as long as the test, so
// rates used up by one post still count for the next.
class DefinedFormTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv(larkpost::kPolicyVariable);
        // The path is empty when StartWith did not run or did not get as far as writing its file.
        if (!m_path.empty()) {
            std::remove(m_path.c_str());
        }
    }

    void StartWith(const std::string& policyText) {
        std::string name = testing::TempDir() + "larkpost-policy-XXXXXX";
        // mkstemp creates the file and replaces the six X in `name`, so the name is valid only
        // after this call.
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, policyText.data(), policyText.size()),
                  static_cast<ssize_t>(policyText.size()));
        close(fd);
        m_path = name;
        // The variable has to be set before GetExtensionVersion, the call that starts the
        // extension.
        setenv(larkpost::kPolicyVariable, m_path.c_str(), 1);
        HSE_VERSION_INFO version;
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
    }

    std::unique_ptr<FakeRequest> Post(const std::string& body, const Variables& variables = {},
                                      const std::string& type = kFormType) {
        auto request = std::make_unique<FakeRequest>("POST", "SendForm", body);
        // Without HTTP_ACCEPT among `variables` the answer is a page or a redirect, and without
        // HTTP_ORIGIN the post looks like one from a client that is no browser.
        request->ContentType(type).Variable("REMOTE_ADDR", "192.0.2.1");
        for (const auto& [name, value] : variables) {
            request->Variable(name, value);
        }
        extension.HttpExtensionProc(request->Ecb());
        return request;
    }

    CFormMailExtension extension;
    std::string m_path;
};

TEST_F(DefinedFormTest, MailGoesToTheFormsRecipientsOnly) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    // The script is made for four recipients: two to, one cc and one bcc.
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(4));
    ASSERT_TRUE(mailServer.Start(kServer, 25));
    StartWith(std::string("server = ") + kServer +
              "\nsender = forms@example.org\n"
              "[form contact]\n"
              "to = team@example.org\nto = boss@example.org\n"
              "cc = copy@example.org\nbcc = archive@example.org\n"
              "subject-prefix = [Contact form]\n"
              "okpage = https://www.example.org/thanks\n"
              "reply-to-field = email\n");
    FormFields fields = kContact;
    // With a display name, to show that Reply-To keeps the whole text and not the bare address
    // alone.
    fields["email"] = "Ann Visitor <ann@visitor.example>";
    // A from field of the page does not decide the sender here. The policy's sender does, and this
    // value must end up in the text of the mail.
    fields["from"] = "typed@visitor.example";
    fields["phone"] = "555 0100";
    const auto request = Post(FormBody(fields, {}));
    // No Accept header was sent, so success is a redirect to the form's okpage and not JSON.
    EXPECT_EQ(request->Redirect(), kOkPage);
    ASSERT_EQ(request->Reports().size(), 1u);
    EXPECT_EQ(request->Reports()[0].outcome, HSE_LARKPOST_SEND_DELIVERED);
    EXPECT_EQ(request->Reports()[0].form, "contact");
    // Two to, one cc and one bcc: the hidden copy is counted too.
    EXPECT_EQ(request->Reports()[0].recipients, 4u);
    EXPECT_EQ(request->Reports()[0].mailServer, kServer);
    ASSERT_TRUE(mailServer.WaitForEnd(10000, 1));
    const std::string received = mailServer.Received(0);
    // Splits the session into commands and mail, since the same address may be right in one and
    // wrong in the other: archive@ must be in the envelope and must not be in the headers. The
    // second part starts with the DATA line, so even the first header has a line break before it
    // for the searches below.
    const size_t data = received.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos) << received;
    const std::string envelope = received.substr(0, data);
    const std::string message = received.substr(data);
    EXPECT_NE(envelope.find("MAIL FROM:<forms@example.org>"), std::string::npos) << envelope;
    for (const char* rcpt : {"RCPT TO:<team@example.org>", "RCPT TO:<boss@example.org>",
                             "RCPT TO:<copy@example.org>", "RCPT TO:<archive@example.org>"}) {
        EXPECT_NE(envelope.find(rcpt), std::string::npos) << rcpt;
    }
    // The line breaks on both sides pin a whole header line, so a longer value or the same words
    // in the text would not match.
    EXPECT_NE(message.find("\r\nFrom: forms@example.org\r\n"), std::string::npos) << message;
    EXPECT_NE(message.find("\r\nReply-To: Ann Visitor <ann@visitor.example>\r\n"),
              std::string::npos);
    // The two to lines of the policy become one header, in their order and joined by a comma.
    EXPECT_NE(message.find("\r\nTo: team@example.org,boss@example.org\r\n"), std::string::npos);
    EXPECT_NE(message.find("\r\nCc: copy@example.org\r\n"), std::string::npos);
    EXPECT_EQ(message.find("archive@"), std::string::npos);  // Bcc: in the envelope only
    EXPECT_NE(message.find("\r\nSubject: [Contact form] Hello\r\n"), std::string::npos);
    // The other fields in the text: the page's from among them, and no form field.
    EXPECT_NE(message.find("Text\r\n\r\nfrom: typed@visitor.example\r\n"), std::string::npos)
        << message;
    EXPECT_NE(message.find("\r\nphone: 555 0100"), std::string::npos);
    EXPECT_EQ(message.find("form: contact"), std::string::npos);
    mailServer.Stop();
    // Read after the stop, when the server has compared the whole session with its script.
    EXPECT_TRUE(mailServer.Mismatches().empty());
}

TEST_F(DefinedFormTest, WithoutTheRelaysSenderTheVisitorIsFrom) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    ScriptedSmtpPeer mailServer(larkpost::test::AcceptingScript(1));
    ASSERT_TRUE(mailServer.Start(kOtherServer, 25));
    // No sender line this time. The one valid address of the reply-to field then has to serve
    // three times: as the envelope sender, as From and as Reply-To.
    StartWith(std::string("server = ") + kOtherServer +
              "\n[form contact]\nto = team@example.org\nreply-to-field = email\n");
    const auto request = Post(FormBody(kContact, {}), {{"HTTP_ACCEPT", kJson}});
    EXPECT_EQ(request->Body(), "{\"ok\":true}");
    ASSERT_TRUE(mailServer.WaitForEnd(10000, 1));
    const std::string received = mailServer.Received(0);
    EXPECT_NE(received.find("MAIL FROM:<ann@visitor.example>"), std::string::npos) << received;
    EXPECT_NE(received.find("\r\nFrom: ann@visitor.example\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nReply-To: ann@visitor.example\r\n"), std::string::npos);
    EXPECT_NE(received.find("\r\nSubject: Hello\r\n"), std::string::npos);  // no prefix
    mailServer.Stop();
}

// Each row is refused before any connection, or passes every check and
// fails to connect (page 111) where nobody listens.
TEST_F(DefinedFormTest, RefusalsAsPagesRedirectsAndJson) {
    StartWith(kForms);
    struct Case {
        const char* name;
        // Laid over kContact, so a row states only what differs from a good post. The marker
        // kErase takes a field out.
        FormFields changes;
        Variables variables;  // HTTP_ACCEPT: json for a JSON answer
        int status;           // 0: redirected to `redirect`
        UINT page;            // 0: answered as delivered
        std::string answer;   // the JSON, or the page's two texts
        std::string first = "";
        std::string second = "";
        std::string redirect = "";
    };
    const Variables json = {{"HTTP_ACCEPT", kJson}};
    // The origin comes from the global allow-origin line. It suits contact, while jobs has a list
    // of its own and refuses it.
    const Variables jsonFromSite = {{"HTTP_ACCEPT", kJson},
                                    {"HTTP_ORIGIN", "https://www.example.org"}};
    const Variables jsonFromJobs = {{"HTTP_ACCEPT", kJson},
                                    {"HTTP_ORIGIN", "https://jobs.example.org"}};
    // 10061 is the Windows code for a refused connection, which the answer reports on this
    // platform too. As connecting comes after the checks, this text in a row means that the post
    // passed them.
    const std::string connectFailed =
        "{\"ok\":false,\"page\":111,\"error\":10061,\"message\":\"Connecting to the mail "
        "server failed (error 10061)\"}";
    const std::string setByForm =
        "This form's recipients and pages are set by the site: its "
        "field \\\"%s\\\" can't be sent with it.";
    // Works on a copy, so the placeholder is still there for the next call. SetBy("cc") puts cc
    // where the two characters %s stood, inside quotes that are already escaped for JSON.
    auto SetBy = [&](const char* field) {
        std::string text = setByForm;
        return Json(IDR_HTML_FIELD_SET_BY_FORM, text.replace(text.find("%s"), 2, field));
    };
    // The first row is the control: the unchanged post gets as far as connecting, so a later
    // refusal comes from that row's change. BCC is refused under the name bcc, so field names
    // match without regard to case, while the form name Contact is unknown, so form names do not.
    // An empty cc is refused like a filled one. A filled honeypot is answered like a delivery,
    // which gives a bot nothing to learn from. For jobs, name may be empty because only contact
    // requires it.
    const Case kCases[] = {
        {"every check passed", {}, jsonFromSite, 502, IDR_HTML_CONNECT_FAILED, connectFailed},
        {"a page's to",
         {{"to", "evil@example.net"}},
         json,
         400,
         IDR_HTML_FIELD_SET_BY_FORM,
         SetBy("to")},
        {"a page's empty cc", {{"cc", ""}}, json, 400, IDR_HTML_FIELD_SET_BY_FORM, SetBy("cc")},
        {"a page's BCC",
         {{"BCC", "evil@example.net"}},
         json,
         400,
         IDR_HTML_FIELD_SET_BY_FORM,
         SetBy("bcc")},
        {"a page's server",
         {{"server", "127.0.0.9"}},
         json,
         400,
         IDR_HTML_FIELD_SET_BY_FORM,
         SetBy("server")},
        {"a page's okpage, as a page",
         {{"okpage", "https://evil.example/"}},
         {},
         400,
         IDR_HTML_FIELD_SET_BY_FORM,
         "",
         "okpage"},
        {"an unknown form",
         {{"form", "Contact"}},
         json,
         404,
         IDR_HTML_UNKNOWN_FORM,
         Json(IDR_HTML_UNKNOWN_FORM, "There is no form \\\"Contact\\\" on this site.")},
        {"an empty form name, as a page", {{"form", ""}}, {}, 404, IDR_HTML_UNKNOWN_FORM, "", ""},
        {"a required field missing",
         {{"name", kErase}},
         json,
         400,
         IDR_HTML_FIELD_REFUSED,
         Json(IDR_HTML_FIELD_REFUSED,
              "The field \\\"name\\\" can't be sent: it is required and was left empty.")},
        {"a required field blank",
         {{"body", " \r\n\t"}},
         json,
         400,
         IDR_HTML_FIELD_REFUSED,
         Json(IDR_HTML_FIELD_REFUSED,
              "The field \\\"body\\\" can't be sent: it is required and was left empty.")},
        {"a required field blank, as a page",
         {{"name", "  "}},
         {},
         400,
         IDR_HTML_FIELD_REFUSED,
         "",
         "name",
         "it is required and was left empty"},
        {"two addresses for Reply-To",
         {{"email", "a@visitor.example, b@visitor.example"}},
         json,
         400,
         IDR_HTML_FIELD_REFUSED,
         Json(IDR_HTML_FIELD_REFUSED,
              "The field \\\"email\\\" can't be sent: it must hold exactly one mail address.")},
        {"a header line in Reply-To (CR LF)",
         {{"email", "a@visitor.example\r\nBcc: b@x.example"}},
         {},
         400,
         IDR_HTML_FIELD_REFUSED,
         "",
         "email",
         "it must hold exactly one mail address"},
        {"a header line in Reply-To (LF)",
         {{"email", "a@visitor.example\nBcc: b@x.example"}},
         {},
         400,
         IDR_HTML_FIELD_REFUSED,
         "",
         "email",
         "it must hold exactly one mail address"},
        {"a header line in Reply-To (CR)",
         {{"email", "a@visitor.example\rBcc: b@x.example"}},
         {},
         400,
         IDR_HTML_FIELD_REFUSED,
         "",
         "email",
         "it must hold exactly one mail address"},
        {"no address in Reply-To",
         {{"email", "ann"}},
         {},
         400,
         IDR_HTML_FIELD_REFUSED,
         "",
         "email",
         "it must hold exactly one mail address"},
        {"the global honeypot is the form's",
         {{"website", "http://spam.example"}},
         jsonFromSite,
         200,
         0,
         "{\"ok\":true}"},
        {"no form, page recipients off",
         {{"form", kErase}},
         json,
         403,
         IDR_HTML_PAGE_RECIPIENTS_OFF,
         Json(IDR_HTML_PAGE_RECIPIENTS_OFF,
              "This site sends mail only through the forms it defines.")},
        {"an origin not listed",
         {},
         {{"HTTP_ACCEPT", kJson}, {"HTTP_ORIGIN", "https://x.example"}},
         403,
         IDR_HTML_ORIGIN_REFUSED,
         Json(IDR_HTML_ORIGIN_REFUSED, "This form may not be posted from this page.")},
        // jobs: its own origins, errorpage, honeypot and files.
        {"jobs from its own origin",
         {{"form", "jobs"}, {"name", ""}},
         jsonFromJobs,
         502,
         IDR_HTML_CONNECT_FAILED,
         connectFailed},
        {"jobs from the global origin",
         {{"form", "jobs"}},
         jsonFromSite,
         403,
         IDR_HTML_ORIGIN_REFUSED,
         Json(IDR_HTML_ORIGIN_REFUSED, "This form may not be posted from this page.")},
        {"jobs refused, as a page: its errorpage",
         {{"form", "jobs"}, {"to", "a@b.example"}},
         {{"HTTP_ORIGIN", "https://jobs.example.org"}},
         0,
         IDR_HTML_FIELD_SET_BY_FORM,
         "",
         "",
         "",
         kErrorPage},
        {"jobs' honeypot",
         {{"form", "jobs"}, {"url", "x"}},
         {{"HTTP_ORIGIN", "https://jobs.example.org"}},
         0,
         0,
         "",
         "",
         "",
         kOkPage},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FormFields fields = kContact;
        for (const auto& [name, value] : row.changes) {
            // Leaving a field out and sending it empty are different posts, so the marker erases
            // and other values, empty ones included, are set.
            if (value == kErase) {
                fields.erase(name);
            } else {
                fields[name] = value;
            }
        }
        const auto request = Post(FormBody(fields, {}), row.variables);
        // A post must leave exactly one report, also when it is refused, and the next line refers
        // to it.
        ASSERT_EQ(request->Reports().size(), 1u);
        const auto& report = request->Reports()[0];
        EXPECT_EQ(report.page, row.page);
        // count() comes first because operator[] would add an empty form field to the map in the
        // row that erased it.
        const bool defined =
            fields.count("form") && (fields["form"] == "contact" || fields["form"] == "jobs");
        // A name that the policy does not define is the visitor's own text, so the report leaves
        // it out: for Contact it stays empty.
        EXPECT_EQ(report.form, defined ? fields["form"] : "");  // only a defined name
        // A redirect has no status or body for the row to name, so its target is compared and the
        // rest is skipped.
        if (row.status == 0) {
            EXPECT_EQ(request->Redirect(), row.redirect);
            continue;
        }
        EXPECT_EQ(request->StatusCode(), row.status);
        if (row.variables.count("HTTP_ACCEPT")) {
            EXPECT_EQ(request->Body(), row.answer);
        } else {
            // The expected page is built from the same template as the answer, so a change in the
            // page's wording does not break the row, but a wrong page or a wrong text in it does.
            EXPECT_EQ(request->Body(),
                      FormatHtmlPage(row.page, row.first.c_str(), row.second.c_str()).Str());
        }
    }
}

TEST_F(DefinedFormTest, AFormsOwnRateAndFiles) {
    // The line lands in the last section of kForms, [form jobs], only because it is appended at
    // the end. A section added to kForms after jobs would take the rate over.
    StartWith(kForms + "send-rate = 1/hour\n");  // for jobs
    const Variables fromJobs = {{"HTTP_ACCEPT", kJson},
                                {"HTTP_ORIGIN", "https://jobs.example.org"}};
    FormFields jobs = kContact;
    jobs["form"] = "jobs";
    const auto first = Post(FormBody(jobs, {}), fromJobs);
    // The attempt uses up the hour's one send although no mail got through.
    EXPECT_EQ(first->StatusCode(), 502);  // the rate's one Send, which finds nobody
    const auto second = Post(FormBody(jobs, {}), fromJobs);
    EXPECT_EQ(second->StatusCode(), 429);
    EXPECT_EQ(second->Reports()[0].page, IDR_HTML_RATE_EXCEEDED);
    // contact has no rate of its own, nor a global one.
    const auto contact = Post(FormBody(kContact, {}),
                              {{"HTTP_ACCEPT", kJson}, {"HTTP_ORIGIN", "https://www.example.org"}});
    // The rate that jobs has used up does not hold contact back, although both posts come from the
    // same address.
    EXPECT_EQ(contact->StatusCode(), 502);

    // jobs takes no file; contact takes the global five.
    const std::string boundary = "b0undary";
    // Builds the multipart body by hand: one part for each contact field, with the form's name
    // replaced by `form`, then a small file. Each part starts with two dashes and the boundary,
    // and the last boundary also ends with two dashes.
    auto Multipart = [&](const std::string& form) {
        std::string body;
        for (const auto& [name, value] : kContact) {
            body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"\r\n\r\n" + (name == "form" ? form : value) + "\r\n";
        }
        body += "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"cv\"; filename=\"cv.txt\"\r\n\r\n"
                "my cv\r\n--" +
                boundary + "--\r\n";
        return body;
    };
    const auto withFile =
        Post(Multipart("jobs"), fromJobs, "multipart/form-data; boundary=" + boundary);
    // The rate of jobs is already used up here, and still the answer is 403 and not 429, so the
    // limit on files is checked before the rate.
    EXPECT_EQ(withFile->StatusCode(), 403);
    EXPECT_EQ(withFile->Body(), Json(IDR_HTML_TOO_MANY_ATTACHMENTS,
                                     "More files were attached than the 0 this site allows."));
    const auto contactFile = Post(
        Multipart("contact"), {{"HTTP_ACCEPT", kJson}, {"HTTP_ORIGIN", "https://www.example.org"}},
        "multipart/form-data; boundary=" + boundary);
    // 502 means that the file was accepted and the post went on to the connection.
    EXPECT_EQ(contactFile->StatusCode(), 502);
}

TEST_F(DefinedFormTest, PageRecipientsOffRefusesSendAndCorsNamesTheFormsOrigin) {
    // kForms does not set page-recipients, so this refusal is what a policy gets by default once
    // it says nothing about it.
    StartWith(kForms);
    // Send names its server and recipients in the request itself, so with page recipients off the
    // whole command is refused and not one field of it.
    FakeRequest send("POST", "Send",
                     FormBody({{"server", kNobodyListens},
                               {"to", "a@example.org"},
                               {"cc", ""},
                               {"bcc", ""},
                               {"from", "b@example.org"},
                               {"subject", "s"},
                               {"body", "b"},
                               {"subjectprefix", ""},
                               {"okpage", kOkPage}},
                              {}));
    extension.HttpExtensionProc(send.Ecb());
    EXPECT_EQ(send.StatusCode(), 403);
    // Send was posted without an Accept header, so the refusal is the plain page.
    EXPECT_EQ(send.Body(), LoadHtmlPage(IDR_HTML_PAGE_RECIPIENTS_OFF).Str());
    ASSERT_EQ(send.Reports().size(), 1u);
    EXPECT_EQ(send.Reports()[0].page, IDR_HTML_PAGE_RECIPIENTS_OFF);

    FormFields jobs = kContact;
    jobs["form"] = "jobs";
    const auto answer = Post(FormBody(jobs, {}),
                             {{"HTTP_ACCEPT", kJson}, {"HTTP_ORIGIN", "https://jobs.example.org"}});
    // Nobody listens, so this post fails, and the headers must be there all the same: without them
    // a script on the jobs page could not read why. The origin named is the one from the form's
    // own list.
    EXPECT_EQ(answer->Headers(),
              "Content-Type: application/json\r\nVary: Origin\r\n"
              "Access-Control-Allow-Origin: https://jobs.example.org\r\n\r\n");
}

// A fetch() whose answer the browser could not read is refused before
// anything goes; a page of the gateway's own origin reads any answer.
TEST_F(DefinedFormTest, AnAnswerTheCallerCannotReadIsNeverSent) {
    // The policy has no allow-origin line, so only the gateway's own origin can read a JSON answer
    // here.
    StartWith(std::string("server = ") + kNobodyListens +
              "\n[form contact]\nto = team@example.org\nreply-to-field = email\n");
    struct Case {
        const char* name;
        Variables variables;
        int status;
    };
    const Case kCases[] = {
        {"another origin, JSON",
         {{"HTTP_ACCEPT", kJson}, {"HTTP_ORIGIN", "http://127.0.0.1:8000"}},
         403},
        {"the gateway's own origin",
         {{"HTTP_ACCEPT", kJson},
          {"HTTP_ORIGIN", "http://127.0.0.1:8080"},
          {"HTTP_HOST", "127.0.0.1:8080"}},
         502},
        {"own origin, default port",
         {{"HTTP_ACCEPT", kJson},
          {"HTTP_ORIGIN", "https://Forms.Example.org"},
          {"HTTP_HOST", "forms.example.org:443"}},
         502},
        {"another port of the same host",
         {{"HTTP_ACCEPT", kJson},
          {"HTTP_ORIGIN", "http://127.0.0.1:8000"},
          {"HTTP_HOST", "127.0.0.1:8080"}},
         403},
        {"no Origin (no browser)", {{"HTTP_ACCEPT", kJson}}, 502},
        {"an HTML post from another origin", {{"HTTP_ORIGIN", "http://127.0.0.1:8000"}}, 200},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const auto request = Post(FormBody(kContact, {}), row.variables);
        EXPECT_EQ(request->StatusCode(), row.status) << request->Body();
        // The 200 of the last row is no delivery: a failed connection shown as a page comes with
        // 200, and as JSON with 502. The page number in the report proves that the post got as far
        // as connecting.
        EXPECT_EQ(request->Reports()[0].page,
                  row.status == 403 ? IDR_HTML_ORIGIN_REFUSED : IDR_HTML_CONNECT_FAILED);
    }
}

}  // namespace
