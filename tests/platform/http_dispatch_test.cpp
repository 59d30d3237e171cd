// The dispatch contract: how a request's method, query text and body choose a
// command and its parameters, and what the host receives for each outcome.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/http_error_page.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/platform/test_server.h"

namespace larkpost {
namespace {

using namespace std::string_literals;

constexpr const char* kBadRequest = "400 Bad Request";
constexpr const char* kNotImplemented = "501 Not Implemented";
constexpr const char* kServerError = "500 Internal Server Error";
constexpr const char* kOk = "200 OK";

// One request and its expected outcome. The query and body are std::string because a test body may
// hold a zero byte, where a char pointer would end.
struct Case {
    const char* name;
    const char* method;
    std::string query;
    std::string body;
    const char* status;
    std::string answer;  // the body, checked for status 200 only
};

const Case kCases[] = {
    // Command choice.
    {"no query text runs the default command", "GET", "", "", kOk, "default"},
    {"default by name", "GET", "Default", "", kOk, "default"},
    {"command names fold case", "GET", "dEFAULT", "", kOk, "default"},
    {"trailing spaces, CR and LF are cut", "GET", "Default \r\n \n", "", kOk, "default"},
    {"a trailing tab is not cut", "GET", "Default\t", "", kNotImplemented, ""},
    {"leading blanks are kept", "GET", " Default", "", kNotImplemented, ""},
    {"unknown GET command", "GET", "Nope&a=1", "", kNotImplemented, ""},
    {"question mark ends the command", "GET", "Two?alpha=1&beta=2", "", kOk, "[1][2]"},
    {"MfcISAPICommand names the command", "GET", "MfcISAPICommand=Two&alpha=1&beta=2", "", kOk,
     "[1][2]"},
    {"MfcISAPICommand folds case", "GET", "mfcisapicommand=two&1&2", "", kOk, "[1][2]"},
    {"first piece with '=' gives the default command everything", "GET", "alpha=1", "", kBadRequest,
     ""},

    // Parameters.
    {"named parameters", "GET", "Two&beta=2&alpha=1", "", kOk, "[1][2]"},
    {"parameter names fold case", "GET", "Two&ALPHA=1&Beta=2", "", kOk, "[1][2]"},
    {"bare pieces fill the list in order", "GET", "Two&1&2", "", kOk, "[1][2]"},
    {"bare piece, then named", "GET", "Two&1&beta=2", "", kOk, "[1][2]"},
    {"empty pieces are skipped", "GET", "Two&&alpha=1&&&beta=2&", "", kOk, "[1][2]"},
    {"empty values count", "GET", "Two&alpha=&beta=", "", kOk, "[][]"},
    {"a value keeps its later '='", "GET", "Two&alpha=a=b&beta=c", "", kOk, "[a=b][c]"},
    {"values are decoded", "GET", "Two&alpha=a+b%41%6a&beta=%zz%4g%", "", kOk, "[a bAj][?z??]"},
    {"encoded delimiter and '=' stay in the value", "GET", "Two&alpha=%26&beta=%3D", "", kOk,
     "[&][=]"},
    {"names are decoded too", "GET", "Two&alph%61=1&beta=2", "", kOk, "[1][2]"},
    {"a decoded zero byte in a value is refused", "GET", "Two&alpha=a%00b&beta=2", "", kBadRequest,
     ""},
    {"a decoded zero byte ending a value", "GET", "Two&alpha=1&beta=2%00", "", kBadRequest, ""},
    {"a decoded zero byte in a bare value", "GET", "Two&%00&2", "", kBadRequest, ""},
    {"a decoded zero byte in a name", "GET", "Two&alpha%00=1&beta=2", "", kBadRequest, ""},

    // Refusals.
    {"name not in the list", "GET", "Two&alpha=1&gamma=2", "", kBadRequest, ""},
    {"empty name", "GET", "Two&=1&beta=2", "", kBadRequest, ""},
    {"parameter given twice", "GET", "Two&alpha=1&ALPHA=2&beta=3", "", kBadRequest, ""},
    {"bare piece then the same name", "GET", "Two&1&alpha=2&beta=3", "", kBadRequest, ""},
    {"bare piece after a named one", "GET", "Two&alpha=1&2", "", kBadRequest, ""},
    {"text after the last parameter", "GET", "Two&1&2&3", "", kBadRequest, ""},
    {"missing parameter", "GET", "Two&alpha=1", "", kBadRequest, ""},
    {"parameters for a command that takes none", "GET", "Default&x", "", kBadRequest, ""},
    {"an empty piece is no parameter", "GET", "Default&&", "", kOk, "default"},

    // POST: the body holds the parameters, the query text names the command.
    {"post fields", "POST", "Two", "alpha=1&beta=2", kOk, "[1][2]"},
    {"post command folds case", "POST", "two", "1&2", kOk, "[1][2]"},
    {"post body's trailing line end is cut", "POST", "Two", "alpha=1&beta=x+y\r\n", kOk,
     "[1][x y]"},
    {"post without query text runs the default command", "POST", "", "", kOk, "default"},
    {"post naming the default command", "POST", "Default", "", kOk, "default"},
    {"post body naming the command", "POST", "", "MfcISAPICommand=Two&alpha=1&beta=2", kOk,
     "[1][2]"},
    {"post fields to the default command", "POST", "", "alpha=1&beta=2", kBadRequest, ""},
    {"unknown post command", "POST", "Nope", "alpha=1", kNotImplemented, ""},
    {"post query text is the whole command", "POST", "Two&x", "1&2", kNotImplemented, ""},
    {"a zero byte in a post body is refused", "POST", "Two", "alpha=1&beta=2\0&gamma=3"s,
     kBadRequest, ""},
    {"a decoded zero byte in a post field", "POST", "Two", "alpha=1&beta=%00", kBadRequest, ""},

    // Other methods run no command.
    {"HEAD", "HEAD", "Default", "", kOk, ""},
    {"PUT with a body", "PUT", "Two", "alpha=1&beta=2", kOk, ""},
    {"method folds case", "get", "Default", "", kOk, "default"},

    // Handlers.
    {"handler throws: what it wrote is dropped", "GET", "Throw", "", kServerError, ""},
};

TEST(HttpDispatch, TableOfRequests) {
    // One server takes the whole table, so a row that left something behind could upset later
    // ones.
    TestServer server;
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        FakeRequest request(row.method, row.query, row.body);
        const DWORD result = server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Status(), row.status);
        // The host also reads the status from the control block, which must agree with the status
        // line.
        EXPECT_EQ(request.Ecb()->dwHttpStatusCode, static_cast<DWORD>(request.StatusCode()));
        if (request.StatusCode() == 200) {
            // These handlers set no type of their own, so the header block is just its closing
            // empty line.
            EXPECT_EQ(request.Headers(), "\r\n");
            EXPECT_EQ(request.Body(), row.answer);
        } else {
            EXPECT_EQ(request.Headers(), "Content-Type: text/html\r\n\r\n");
            EXPECT_EQ(request.Body().rfind("<HEAD><TITLE>HTTP Error ", 0), 0u) << request.Body();
        }
        // A refused request was still handled, so 400 and 501 report success to the host. In this
        // table a thrown handler is what reports an error.
        EXPECT_EQ(result, request.StatusCode() == 500 ? HSE_STATUS_ERROR : HSE_STATUS_SUCCESS);
        EXPECT_TRUE(request.Redirect().empty());
    }
}

// A body command runs only for a POST whose whole query text names it, gets
// the body unread (whatever its encoding), and answers with the type it sets.
TEST(HttpDispatch, BodyCommandsReadTheirOwnBody) {
    struct BodyCase {
        const char* name;
        const char* method;
        const char* query;
        std::string body;
        const char* status;
        std::string headers;
        std::string answer;
    };
    // Read as form fields this would break at the & and be refused for its %00, so getting it back
    // whole shows that it was not parsed.
    const std::string multipart =
        "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n"
        "1&2=%00\r\n--b--\r\n";
    const BodyCase kBodyCases[] = {
        {"any body, trailing line end kept", "POST", "Upload", multipart, kOk,
         "Content-Type: text/plain\r\n\r\n", "<" + multipart + ">"},
        {"a zero byte is the handler's to judge", "POST", "upload", "a\0b"s, kOk,
         "Content-Type: text/plain\r\n\r\n", "<a\0b>"s},
        {"type, status and added lines together", "POST", "UPLOAD", "", "403 Forbidden",
         "Content-Type: text/plain\r\nX-Seen: yes\r\n\r\n", "<>"},
        {"GET is no body command", "GET", "Upload", "", kNotImplemented,
         "Content-Type: text/html\r\n\r\n", ""},
        {"the query text must be its name alone", "POST", "Upload&x", "", kNotImplemented,
         "Content-Type: text/html\r\n\r\n", ""},
        {"not named by MfcISAPICommand", "POST", "", "MfcISAPICommand=Upload", kNotImplemented,
         "Content-Type: text/html\r\n\r\n", ""},
    };
    TestServer server;
    for (const BodyCase& row : kBodyCases) {
        SCOPED_TRACE(row.name);
        FakeRequest request(row.method, row.query, row.body);
        // Half of the body comes with the request and the rest in reads of three bytes, so the
        // handler's text has to be put together from pieces.
        request.Available(row.body.size() / 2).ReadChunk(3);
        server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Status(), row.status);
        EXPECT_EQ(request.Headers(), row.headers);
        // Rows with an empty answer get an error page, whose text is not compared here.
        if (!row.answer.empty()) {
            EXPECT_EQ(request.Body(), row.answer);
        }
    }
}

TEST(HttpDispatch, HeaderGoesOutOnceBeforeTheBody) {
    TestServer server;
    FakeRequest page("GET", "Default");
    server.HttpExtensionProc(page.Ecb());
    // One header call and one write: the body is gathered before it goes out, which is also what
    // lets the text of a failed handler be dropped.
    EXPECT_EQ(page.Calls(), (std::vector<std::string>{"header", "write"}));

    FakeRequest empty("HEAD", "");
    server.HttpExtensionProc(empty.Ecb());
    EXPECT_EQ(empty.Calls(), std::vector<std::string>{"header"});
}

TEST(HttpDispatch, RedirectIsTheWholeAnswer) {
    TestServer server;
    FakeRequest request("GET", "Redirect&url=http%3A//127.0.0.1/ok%3Fa%3D1");
    EXPECT_EQ(server.HttpExtensionProc(request.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(request.Redirect(), "http://127.0.0.1/ok?a=1");
    // No header or write call may come with it, since the redirect call is the response.
    EXPECT_EQ(request.Calls(), std::vector<std::string>{"redirect"});
}

TEST(HttpDispatch, ErrorPagesAreExactAndEscapeTheRequest) {
    TestServer server;
    {
        // The & inside the value splits it, which leaves a bare piece after a named one and so
        // causes the 400. The page escapes the query text as it stands: an ampersand that already
        // begins a reference is escaped again, and the reader sees what was sent.
        FakeRequest request("GET", "Two&alpha=<b>\"&amp;\"</b>");
        server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Body(),
                  "<HEAD><TITLE>HTTP Error 400</TITLE></HEAD><BODY><H1>BAD REQUEST</H1><P>Your "
                  "client sent a request that this server didn't understand.<br>Request: "
                  "Two&amp;alpha=&lt;b&gt;&quot;&amp;amp;&quot;&lt;/b&gt;\r\n</body></html>");
    }
    {
        // The default command takes no fields, hence the 400. With no query text to show, the page
        // names the path instead.
        FakeRequest request("POST", "", "alpha=1");
        request.PathInfo("/larkpost.dll");
        server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Body(),
                  "<HEAD><TITLE>HTTP Error 400</TITLE></HEAD><BODY><H1>BAD REQUEST</H1><P>Your "
                  "client sent a request that this server didn't understand.<br>Request: "
                  "/larkpost.dll\r\n</body></html>");
    }
    {
        // For a POST the whole query text is the command name, and it is what the 501 page shows.
        FakeRequest request("POST", "No<pe>", "alpha=1");
        server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Body(),
                  "<HEAD><TITLE>HTTP Error 501</TITLE></HEAD><BODY><H1>NOT IMPLEMENTED</H1>The "
                  "server is unable to perform the method <b>No&lt;pe&gt;</b> at this "
                  "time.</BODY>\r\n</body></html>");
    }
    {
        FakeRequest request("GET", "Throw");
        server.HttpExtensionProc(request.Ecb());
        EXPECT_EQ(request.Body(),
                  "<HEAD><TITLE>HTTP Error 500</TITLE></HEAD><BODY><H1>SERVER ERROR</H1>The "
                  "server encountered an internal error or misconfiguration and was unable to "
                  "complete your request.</BODY>\r\n</body></html>");
    }
}

TEST(HttpDispatch, EchoedRequestTextIsBounded) {
    TestServer server;
    // Escaping makes four characters of each bracket, so an unbounded echo would be about four
    // times the size of the query.
    const std::string query = "Nope" + std::string(5000, '<');
    FakeRequest request("GET", query);
    server.HttpExtensionProc(request.Ecb());
    const std::string expected = "<b>Nope" + [] {
        std::string refs;
        // The limit counts bytes before escaping. "Nope" uses four of them and brackets fill the
        // rest, each still a whole reference, before the ellipsis marks the cut.
        for (size_t i = 0; i < kMaxEchoedRequestBytes - 4; ++i) {
            refs += "&lt;";
        }
        return refs;
    }() + "&hellip;</b>";
    EXPECT_NE(request.Body().find(expected), std::string::npos) << request.Body();
}

// A POST body arrives partly with the request and partly through ReadClient;
// the answer must not depend on where the split falls or how reads are cut.
TEST(HttpDispatch, PostBodyIsReadWholeHoweverItArrives) {
    const std::string alpha(70 * 1024, 'a');
    const std::string body = "alpha=" + alpha + "&beta=%41+z";
    struct Split {
        const char* name;
        size_t available;
        size_t chunk;
    };
    // A chunk of 0 sets no limit on a read. The last row holds back the three bytes 1+z, so the
    // part that comes with the request ends in the middle of %41 and the rest arrives one byte at
    // a time.
    const Split kSplits[] = {
        {"all with the request", body.size(), 0},
        {"first 48 KiB with the request", 48 * 1024, 0},
        {"nothing with the request", 0, 0},
        {"reads of 1000 bytes", 100, 1000},
        {"split inside an escape", body.size() - 3, 1},
    };
    TestServer server;
    for (const Split& split : kSplits) {
        SCOPED_TRACE(split.name);
        FakeRequest request("POST", "Two", body);
        request.Available(split.available).ReadChunk(split.chunk);
        EXPECT_EQ(server.HttpExtensionProc(request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.Status(), kOk);
        EXPECT_EQ(request.Body(), "[" + alpha + "][A z]");
    }

    FakeRequest dripped("POST", "Two", "alpha=1&beta=2");
    dripped.Available(0).ReadChunk(1);
    server.HttpExtensionProc(dripped.Ecb());
    EXPECT_EQ(dripped.Body(), "[1][2]");
}

TEST(HttpDispatch, PostBodyIsBoundedByTotalBytes) {
    TestServer server;
    FakeRequest longer("POST", "Two", "alpha=1&beta=2&gamma=3");
    // 14 bytes is exactly alpha=1&beta=2. Had the rest been read, gamma would be an unknown
    // parameter and the answer a 400.
    longer.Available(3).TotalBytes(14);
    server.HttpExtensionProc(longer.Ecb());
    EXPECT_EQ(longer.Body(), "[1][2]");

    // Fields would make the default command answer 400, so its normal answer shows that the text
    // was ignored, and the loop shows that the host was not even asked for it.
    FakeRequest announcedNone("POST", "Default", "alpha=1");
    announcedNone.TotalBytes(0);
    server.HttpExtensionProc(announcedNone.Ecb());
    EXPECT_EQ(announcedNone.Body(), "default");
    for (const std::string& call : announcedNone.Calls()) {
        EXPECT_NE(call, "read");
    }
}

TEST(HttpDispatch, PostBodyThatEndsEarlyRunsNoCommand) {
    TestServer server;
    // A read can report failure, or succeed with no bytes; the second would loop for ever if it
    // were not taken as the end.
    for (FakeRequest::ReadFault fault :
         {FakeRequest::ReadFault::Fails, FakeRequest::ReadFault::GivesNothing}) {
        FakeRequest request("POST", "Two", "alpha=1&beta=22222");
        // A body cut short can still look complete: alpha=1&beta=2 is a prefix of this one and
        // would run with the wrong value.
        request.Available(4).ReadFaultAfter(10, fault);
        // Unlike the 400 answers in the table, this one reports an error to the host, since the
        // request itself did not arrive whole.
        EXPECT_EQ(server.HttpExtensionProc(request.Ecb()), HSE_STATUS_ERROR);
        EXPECT_EQ(request.Status(), kBadRequest);
        EXPECT_EQ(request.Body().find("[1]"), std::string::npos);
    }
}

TEST(HttpDispatch, RefusedWritesFailTheRequest) {
    TestServer server;
    FakeRequest request("GET", "Default");
    request.RefuseWrites();
    // The command itself succeeds; the error comes from the answer that could not be delivered.
    EXPECT_EQ(server.HttpExtensionProc(request.Ecb()), HSE_STATUS_ERROR);
}

// Many threads share one server; each request must get exactly its own answer.
TEST(HttpDispatch, ConcurrentRequestsShareOnlyTheServer) {
    TestServer server;
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 200;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector keeps its size, so no lock is needed.
    // The checks wait until the threads are joined.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The server and the counts
        // are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&server, &wrong, t] {
            for (int i = 0; i < kRequestsPerThread; ++i) {
                CString fields;
                // With t = 3 and i = 5 the fields are alpha=3+5&beta=%7E5, and the answer is "[3
                // 5][~5]". The doubled percent sign is for Format. Since the numbers tell requests
                // apart, an answer that belongs to another one is noticed.
                fields.Format("alpha=%d+%d&beta=%%7E%d", t, i, i);
                const bool post = (i % 2) == 0;
                FakeRequest request(post ? "POST" : "GET", post ? "Two" : "Two&" + fields.Str(),
                                    post ? fields.Str() : "");
                request.Available(post ? 5 : 0).ReadChunk(3);
                server.HttpExtensionProc(request.Ecb());
                CString want;
                want.Format("[%d %d][~%d]", t, i, i);
                wrong[static_cast<size_t>(t)] += request.Body() == want.Str() ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;
    }
}

// Table checks that hold at compile time.
constexpr ParseMapEntry kDuplicate[] = {
    DefaultParseCommand("A"),
    ParseCommand<&TestServer::Default, ITS_EMPTY>("A"),
    ParseCommand<&TestServer::Throw, ITS_EMPTY>("a"),
};
// Names are compared without case, so A and a are one command twice and the table is refused.
static_assert(!IsWellFormedParseMap(kDuplicate));
constexpr ParseMapEntry kDefaultNamesNothing[] = {
    ParseCommand<&TestServer::Default, ITS_EMPTY>("A"),
    DefaultParseCommand("B"),
};
// The default has to name a command in the same table; B is not one.
static_assert(!IsWellFormedParseMap(kDefaultNamesNothing));

}  // namespace
}  // namespace larkpost
