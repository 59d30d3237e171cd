// A defined form's mail made from its templates, through the dispatch with a
// fake request and a scripted mail server (127.0.0.207): text only, HTML only,
// both as multipart/alternative, none as the fields' text as ever; a value
// escaped in HTML and never read as a tag; and a template that does not
// parse refusing the policy with its file and line, at start and on reload,
// where the live templates stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/policy/operator_policy.h"
#include "tests/fixtures/cannot_run.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fixtures/smtp_peer/scripted_smtp_peer.h"
#include "tests/gateway/form_post.h"

namespace {

using larkpost::FakeRequest;
using larkpost::test::FormBody;
using larkpost::test::FormFields;
using larkpost::test::ScriptedSmtpPeer;

// Scripted mail servers, as root: one a test, since tests run side by side.
constexpr const char* kServer = "127.0.0.207";
// In the reload test only the policy that loads names this address, while the refused ones name
// kServer. Mail arriving here therefore also shows which policy is live.
constexpr const char* kReloadServer = "127.0.0.208";

// The name holds markup, which must be escaped in HTML but left as it is in plain text. The
// comment holds template syntax, which must come out literally: a value put into a template must
// not be expanded in its turn.
const FormFields kVisitor = {{"name", "<script>alert(1)</script>"},
                             {"comment", "{{id}} and {{{form}}}"},
                             {"subject", "Hello"},
                             {"body", "Text"}};

// Writes templates and a policy into a temporary directory, loads them into an extension of its
// own, posts a form with a fake request and returns what the scripted server received.
class TemplatedMailTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A local array, because mkdtemp writes the real name into the buffer it is given.
        char dir[] = "/tmp/larkpost-templates-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a later test would otherwise find the
        // path of a policy that has been deleted.
        unsetenv(larkpost::kPolicyVariable);
        std::system(("rm -rf " + m_dir).c_str());
    }

    // Replaces a file that exists, which lets a test change a template between loads. The stream
    // is a temporary, so it is flushed and closed at the end of its statement, before the
    // extension reads the file.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    // The policy: forms "text", "html", "both" and "none" on the relay `server`.
    std::string Policy(const char* server = kServer) {
        const std::string text = m_dir + "/form.txt";
        const std::string html = m_dir + "/form.html";
        std::string policy = std::string("server = ") + server + "\nsender = forms@example.org\n";
        policy += "[form text]\nto = t@example.org\ntext-template = " + text + "\n";
        policy += "[form html]\nto = t@example.org\nhtml-template = " + html + "\n";
        policy += "[form both]\nto = t@example.org\ntext-template = " + text +
                  "\nhtml-template = " + html + "\n";
        policy += "[form none]\nto = t@example.org\n";
        return Write("policy", policy);
    }

    // Loads the policy the way a server start does, by way of the environment variable. It returns
    // false when the policy is refused, so the templates must have been written before.
    bool Start() {
        setenv(larkpost::kPolicyVariable, Policy().c_str(), 1);
        HSE_VERSION_INFO version;
        return extension.GetExtensionVersion(&version) != FALSE;
    }

    // The message the server received for one post to `form`.
    std::string Mail(const std::string& form, const char* address = kServer) {
        // The server listens before the form is posted, so the extension finds it when it
        // connects. Each call makes a new server, so Received(0) is the mail of this post.
        ScriptedSmtpPeer server(larkpost::test::AcceptingScript(1));
        EXPECT_TRUE(server.Start(address, 25));
        FormFields fields = kVisitor;
        // Set on a copy; kVisitor itself stays the same for every form.
        fields["form"] = form;
        FakeRequest request("POST", "SendForm", FormBody(fields, {}));
        request.ContentType("application/x-www-form-urlencoded")
            .Variable("REMOTE_ADDR", "192.0.2.1");
        extension.HttpExtensionProc(request.Ecb());
        EXPECT_TRUE(server.WaitForEnd(10000, 1));
        server.Stop();
        const std::string received = server.Received(0);
        // Cuts off the SMTP commands before DATA, so that searches look at the message and not at
        // the envelope. If no DATA came, the whole dialogue is returned and shows up in the failed
        // check's output.
        const size_t data = received.find("DATA\r\n");
        return data == std::string::npos ? received : received.substr(data);
    }

    CFormMailExtension extension;
    std::string m_dir;
};

TEST_F(TemplatedMailTest, TheFormsTemplatesMakeTheBody) {
    if (geteuid() != 0) {
        LARKPOST_CANNOT_RUN("the mail server listens on port 25, which needs root");
    }
    // The templates have bare LF line ends while the mail expected below has CRLF, so the
    // conversion is checked along with the values.
    Write("form.txt", "Name: {{name}}\nComment: {{comment}}\nForm {{form}}\n");
    Write("form.html", "<p>Name: {{name}}</p>\n<p>Comment: {{comment}}</p>\n");
    ASSERT_TRUE(Start());
    // Each row gives text that must be in the mail and text that must not. For "text", the absent
    // "Text" with a blank line after it is the body field as the plain layout would print it. For
    // "none", the absent "Name:" is the template's label, where the plain layout writes "name:".
    const struct {
        const char* form;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } kRows[] = {
        {"text",
         {"\r\nName: <script>alert(1)</script>\r\nComment: {{id}} and {{{form}}}\r\nForm text\r\n"},
         {"multipart", "text/html", "Text\r\n\r\n"}},
        {"html",
         {"Content-Type: text/html; charset=us-ascii\r\n",
          "\r\n<p>Name: &lt;script&gt;alert(1)&lt;/script&gt;</p>\r\n"
          "<p>Comment: {{id}} and {{{form}}}</p>"},
         {"multipart", "<script>", "text/plain"}},
        {"both",
         {"Content-Type: multipart/alternative; boundary=\"#ALTERNATIVE#\"\r\n",
          "\r\n--#ALTERNATIVE#\r\nContent-Type: text/plain; charset=us-ascii\r\n"
          "Content-Transfer-Encoding: quoted-printable\r\n\r\nName: <script>alert(1)</script>",
          "\r\n--#ALTERNATIVE#\r\nContent-Type: text/html; charset=us-ascii\r\n"
          "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
          "<p>Name: &lt;script&gt;alert(1)&lt;/script&gt;</p>",
          "\r\n--#ALTERNATIVE#--\r\n.\r\n"},
         {"<p>Name: <script>"}},
        {"none",
         {"\r\n\r\nText\r\n\r\ncomment: {{id}} and {{{form}}}\r\nname: <script>alert(1)</script>"
          "\r\n.\r\n"},
         {"MIME-Version", "Name:"}},
    };
    // The forms are posted one after another, never at once, since each call to Mail() listens on
    // the same address and port.
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.form);
        const std::string mail = Mail(row.form);
        for (const std::string& part : row.present) {
            EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
        }
        for (const std::string& part : row.absent) {
            EXPECT_EQ(mail.find(part), std::string::npos) << part << "\n" << mail;
        }
        EXPECT_EQ(mail.find("sub_"), std::string::npos);  // no value is read as a tag
    }
}

// The steps build on each other: a refused start, a load that succeeds, then three refused loads,
// and last a mail that must still be made from the templates of the one good load.
TEST_F(TemplatedMailTest, ABadTemplateRefusesThePolicyWithItsFileAndLine) {
    Write("form.txt", "Hello {{name}}\n");
    Write("form.html", "<p>\n{{#fields}}\n<b>{{name}}</b>\n");  // the section never closes
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Start());
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find(", line 8: the form \"html\": html-template " + m_dir +
                           "/form.html, line 2: Unclosed section \"fields\""),
              std::string::npos)
        << refused;

    // A reload reads the templates again; a broken one leaves the live ones.
    Write("form.html", "<p>{{name}}</p>\n");
    // The first load that succeeds, and so the one that later refusals must leave in force. The
    // last argument is true for a load that takes effect and false for a check only.
    ASSERT_TRUE(extension.LoadPolicy(Policy(kReloadServer).c_str(), true));
    // Three braces open and only two close, so the tag never ends.
    Write("form.txt", "Hello {{{name}}\n");
    testing::internal::CaptureStderr();
    // This policy also names another server, so a refusal must keep the old relay as well as the
    // old templates.
    EXPECT_FALSE(extension.LoadPolicy(Policy().c_str(), true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("text-template " + m_dir +
                                                          "/form.txt, line 1: Unclosed tag"),
              std::string::npos);
    Write("form.txt", "Hello {{name}}\n");
    // Here the template parses but is refused all the same: triple braces would put a visitor's
    // markup into HTML unescaped. The text template was repaired first, so this is the only fault
    // left to report.
    Write("form.html", "<p>{{{name}}}</p>\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(extension.LoadPolicy(Policy().c_str(), false));  // --check
    EXPECT_NE(testing::internal::GetCapturedStderr().find("form.html, line 1: an unescaped value"),
              std::string::npos);
    std::remove((m_dir + "/form.txt").c_str());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(extension.LoadPolicy(Policy().c_str(), false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "line 5: the form \"text\": text-template " + m_dir +
                  "/form.txt: cannot read the template: No such file or directory"),
              std::string::npos);
    // By now form.txt is gone and form.html is one that was refused. The mail can come out right
    // only from the templates kept in memory since the good load, sent to that load's server.
    // Without root this part is left out and the checks above still count.
    if (geteuid() == 0) {
        EXPECT_NE(
            Mail("html", kReloadServer).find("\r\n<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"),
            std::string::npos);
    }
}

}  // namespace
