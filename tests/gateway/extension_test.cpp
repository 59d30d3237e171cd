// CFormMailExtension: version and description, the command table, the
// Default command through the dispatch, and calls after the object is gone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "platform/extension_entry.h"
#include "tests/fixtures/request/fake_request.h"

namespace larkpost {
namespace {

// Calls the extension object directly, with no web server around it. Each test puts a
// CFormMailExtension on its own stack, and FakeRequest supplies the control block and collects the
// status, headers and body of the answer. Constructing the object registers it as the server the
// Forward functions call, and destroying it takes that back, so no test keeps an object beyond its
// own scope.
TEST(FormMailExtension, ReportsVersionAndDescription) {
    CFormMailExtension extension;
    // The title stays empty until GetExtensionVersion runs; that call fills both the structure and
    // the title.
    EXPECT_EQ(extension.GetTitle(), "");
    HSE_VERSION_INFO version;
    // Filled with x first, so the description compares equal only if the call writes its own
    // ending zero.
    std::memset(&version, 'x', sizeof(version));
    EXPECT_EQ(extension.GetExtensionVersion(&version), TRUE);
    EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
    EXPECT_STREQ(version.lpszExtensionDesc, "Larkpost ISAPI module");
    EXPECT_EQ(extension.GetTitle(), "Larkpost ISAPI module");
}

TEST(FormMailExtension, CommandTable) {
    CFormMailExtension extension;
    const ParseMap map = extension.GetParseMap();
    ASSERT_EQ(map.size(), 5u);
    EXPECT_STREQ(map[0].name, "Default");
    EXPECT_EQ(map[0].paramCount, 0);
    EXPECT_EQ(map[1].kind, ParseMapEntry::Kind::DefaultCommand);
    EXPECT_EQ(FindDefaultCommand(map), &map[0]);
    const ParseMapEntry* send = FindCommand(map, "send");
    ASSERT_EQ(send, &map[2]);
    ASSERT_EQ(send->paramCount, 9);
    const char* kNames[] = {"server",        "to",    "cc", "bcc", "from", "subject", "body",
                            "subjectprefix", "okpage"};
    for (int i = 0; i < 9; ++i) {
        // The body is handed over as the form sent it, to be decoded on its
        // way to the mail server; the other fields decoded.
        EXPECT_EQ(send->paramTypes[i],
                  kNames[i] == std::string("body") ? ITS_PSTR_ENCODED : ITS_PSTR)
            << kNames[i];
        EXPECT_EQ(FindParameter(*send, kNames[i]), i) << kNames[i];
    }
    // SendForm reads its body itself: a POST's command alone, no parameters.
    EXPECT_EQ(FindCommand(map, "sendform"), nullptr);
    const ParseMapEntry* sendForm = FindBodyCommand(map, "sendform");
    ASSERT_EQ(sendForm, &map[3]);
    EXPECT_EQ(sendForm->paramCount, 0);
    // Challenge, a GET with the form it is for.
    const ParseMapEntry* challenge = FindCommand(map, "challenge");
    ASSERT_EQ(challenge, &map[4]);
    ASSERT_EQ(challenge->paramCount, 1);
    EXPECT_EQ(FindParameter(*challenge, "form"), 0);
}

TEST(FormMailExtension, RequestsForTheDefaultPage) {
    struct Case {
        const char* name;
        const char* method;
        const char* query;
        const char* body;
        int status;
    };
    // Fields that do not fit the command's list give 400: Default takes none and gets x, Send
    // takes nine and gets one, or gets its nine and attach. An unknown name gives 501.
    const Case kCases[] = {
        {"GET without query text", "GET", "", "", 200},
        {"GET Default", "GET", "Default", "", 200},
        {"GET in other letter case", "GET", "DEFAULT", "", 200},
        {"POST Default with an empty body", "POST", "Default", "", 200},
        {"POST default in other letter case", "POST", "default", "", 200},
        {"Default with a parameter", "GET", "Default&x", "", 400},
        {"Send missing its fields", "GET", "send&server=a", "", 400},
        {"Send with a field not in its list", "POST", "Send",
         "server=a&to=b&cc=&bcc=&from=c&subject=&body=&subjectprefix=&okpage=&attach=x", 400},
        {"unknown command", "POST", "Mail", "", 501},
    };
    CFormMailExtension extension;
    const std::string page104 = LoadHtmlPage(IDR_HTML_DEFAULT).Str();
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FakeRequest request(row.method, row.query, row.body);
        // The return value tells that an answer was written, not that the request was accepted:
        // the 400 and 501 rows return success too.
        EXPECT_EQ(extension.HttpExtensionProc(request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.StatusCode(), row.status);
        if (row.status == 200) {
            EXPECT_EQ(request.Headers(), "\r\n");
            EXPECT_EQ(request.Body(), page104);
        } else {
            EXPECT_EQ(request.Headers(), "Content-Type: text/html\r\n\r\n");
        }
    }
}

// The exports forward to the one extension object; once it is destroyed a
// late call fails cleanly instead of touching a dead object.
TEST(FormMailExtension, LateCallsAfterTheObjectIsGone) {
    {
        CFormMailExtension extension;
        ASSERT_EQ(RegisteredServer(), &extension);
        HSE_VERSION_INFO version{};
        EXPECT_EQ(ForwardGetExtensionVersion(&version), TRUE);
        FakeRequest request("GET", "");
        EXPECT_EQ(ForwardHttpExtensionProc(request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.StatusCode(), 200);
    }
    // Leaving the block ran the destructor, which must have cleared the registration, or the calls
    // below would go through a dangling pointer.
    EXPECT_EQ(RegisteredServer(), nullptr);
    HSE_VERSION_INFO version{};
    EXPECT_EQ(ForwardGetExtensionVersion(&version), FALSE);
    FakeRequest request("GET", "");
    // Unlike a refused command, this returns an error, yet the caller still gets a whole 500
    // answer.
    EXPECT_EQ(ForwardHttpExtensionProc(request.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(request.Status(), "500 Internal Server Error");
    EXPECT_EQ(request.Headers(), "Content-Type: text/html\r\n\r\n");
    EXPECT_EQ(request.Body(),
              "<HEAD><TITLE>HTTP Error 500</TITLE></HEAD><BODY><H1>SERVER ERROR</H1>The server "
              "encountered an internal error or misconfiguration and was unable to complete "
              "your request.</BODY>\r\n</body></html>");
}

}  // namespace
}  // namespace larkpost
