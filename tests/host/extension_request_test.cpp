// The request adapter driven by in-process fake modules: what reaches the
// module through the control block, and what comes out of its answers,
// including the unsafe ones that must turn into a 500.
#include "host/extension_request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "host/audit_log.h"
#include "host/metrics.h"
#include "host/response_rules.h"

namespace larkpost {
namespace {

// RunExtensionRequest is handed a plain function, which cannot carry a lambda's captures, so the
// script sits in this global and FakeProc forwards to it. A script stays set until the next one
// replaces it, and many capture a test's locals by reference, so a test must set its own before
// FakeProc runs.
std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> g_module;  // the fake module's script

// An exception thrown by the script passes straight through here into the host; the throwing case
// in FailuresAndOrder depends on that.
DWORD WINAPI FakeProc(EXTENSION_CONTROL_BLOCK* ecb) {
    return g_module(ecb);
}

// Owns the bytes that RequestInput only points to, so it must outlive the run and its strings must
// not change meanwhile. Run starts with a fresh input and response, so one Request can be run
// again, as FailuresAndOrder does.
struct Request {
    std::string method = "GET";
    std::string query;
    std::string body;
    // Empty C strings in writable storage: the single byte is the terminating zero.
    char path_info[1] = {'\0'};
    char content_type[1] = {'\0'};

    // Fills in just the basic request. The peer address, front name, header lookup, metrics and
    // audit log keep their defaults, so a test that needs them builds its own RequestInput.
    ExtensionResponse Run(std::function<DWORD(EXTENSION_CONTROL_BLOCK*)> module) {
        g_module = std::move(module);
        RequestInput input;
        input.method = method.data();
        input.query = query.data();
        input.path_info = path_info;
        input.content_type = content_type;
        input.body = reinterpret_cast<BYTE*>(body.data());
        // The size travels beside the pointer because a body may hold zero bytes, as the
        // 100000-byte one does.
        input.body_size = body.size();
        ExtensionResponse response;
        RunExtensionRequest(&FakeProc, input, &response);
        return response;
    }
};

// By ISAPI convention this request takes the status line as the buffer and the header text through
// the data type pointer, hence the odd cast. Null is passed on as null for either one, which the
// tables use.
BOOL SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* headers) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status), nullptr,
                                      reinterpret_cast<LPDWORD>(const_cast<char*>(headers)));
}

// WriteClient takes the byte count by pointer, so it needs a variable of its own; the tests look
// only at the returned BOOL.
BOOL Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
    DWORD bytes = static_cast<DWORD>(text.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &bytes, HSE_IO_SYNC);
}

// The length is separate from the URL so that a row can count the terminating zero or reach past
// an embedded one. c_str() guarantees that the zero is there to be counted.
BOOL Redirect(EXTENSION_CONTROL_BLOCK* ecb, const std::string& url, DWORD length) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP,
                                      const_cast<char*>(url.c_str()), &length, nullptr);
}

std::string Body(const ExtensionResponse& r) {
    return std::string(r.body.data(), r.body.size());
}

// The whole body comes with the request; ReadClient then has nothing more.
TEST(ExtensionRequest, WholeBodyComesWithTheRequest) {
    Request request;
    request.method = "POST";
    for (int i = 0; i < 100000; ++i) {
        // 7 shares no factor with 256, so any 256 bytes in a row hold every byte value once: 36 *
        // 7 gives 252, and 37 * 7 = 259 wraps to 3. Zero, CR, LF and 8-bit bytes are thus all
        // covered.
        request.body.push_back(static_cast<char>(i * 7));
    }
    std::string read;
    DWORD available = 0;
    auto response = request.Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
        available = ecb->cbAvailable;
        read.assign(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable);
        char chunk[7777];
        for (;;) {
            // The size is the room on the way in and the bytes read on the way out, so it is set
            // again for each call. Success with a size of 0 marks the end of the body.
            DWORD size = sizeof chunk;
            EXPECT_TRUE(ecb->ReadClient(ecb->ConnID, chunk, &size));
            if (size == 0) {
                break;
            }
            read.append(chunk, size);
        }
        EXPECT_EQ(ecb->cbTotalBytes, 100000u);
        return DWORD{HSE_STATUS_SUCCESS};
    });
    EXPECT_EQ(available, request.body.size());
    // With the available count already equal to the body size, equality here also proves that
    // ReadClient added nothing.
    EXPECT_EQ(read, request.body);
    EXPECT_EQ(response.status, 200);
}

TEST(ExtensionRequest, ControlBlockFieldsAndServerVariables) {
    Request request;
    request.method = "POST";
    request.query = "Send";
    request.body = "a=b";
    request.Run([](EXTENSION_CONTROL_BLOCK* ecb) {
        EXPECT_STREQ(ecb->lpszMethod, "POST");
        EXPECT_STREQ(ecb->lpszQueryString, "Send");
        EXPECT_EQ(ecb->dwVersion, MakeExtensionVersion(2, 0));
        // Two bytes cannot hold "Send", so the call must fail and report the room it needs.
        char small[2];
        DWORD size = sizeof small;
        EXPECT_FALSE(
            ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("QUERY_STRING"), small, &size));
        EXPECT_EQ(size, 5u);  // "Send" and its zero
        char value[16];
        // The failed call left 5 in size; it must describe the new buffer before it is used again.
        size = sizeof value;
        EXPECT_TRUE(
            ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("CONTENT_LENGTH"), value, &size));
        EXPECT_STREQ(value, "3");
        return DWORD{HSE_STATUS_SUCCESS};
    });
}

// A want_status of 500 means a refusal and nothing else, because no row has the module send a 500
// itself. Its own error answers use 400 and 501, which must pass through.
struct HeaderCase {
    const char* name;
    const char* status;
    const char* headers;
    int want_status;  // 500 when the host must refuse the answer
};

TEST(ExtensionRequest, HeaderSafetyTable) {
    // The accepted rows show what is optional: the status, the header text and the closing empty
    // line. The refused ones cover line ends other than CR LF, control characters, malformed
    // names, folded lines, text after the empty line, and a status such as 101, 600 or "200OK".
    const HeaderCase kCases[] = {
        {"plain 200, empty block", "200 OK", "\r\n", 200},
        {"null status is 200", nullptr, "\r\n", 200},
        {"error page", "400 Bad Request", "Content-Type: text/html\r\n\r\n", 400},
        {"no closing empty line", "200 OK", "X-A: 1\r\n", 200},
        {"no header text at all", "501 Not Implemented", nullptr, 501},
        {"CR LF smuggled into a value", "200 OK", "X-A: 1\r\nSet-Cookie: a\nX-B: 2\r\n\r\n", 500},
        {"bare LF", "200 OK", "X-A: 1\nX-B: 2\r\n\r\n", 500},
        {"bare CR", "200 OK", "X-A: 1\rX-B: 2\r\n\r\n", 500},
        {"tab is a control character", "200 OK", "X-A: a\tb\r\n\r\n", 500},
        {"DEL", "200 OK", "X-A: a\x7f\r\n\r\n", 500},
        {"last line without CR LF", "200 OK", "X-A: 1\r\nX-B: 2", 500},
        {"text after the empty line", "200 OK", "X-A: 1\r\n\r\nbody", 500},
        {"folded line", "200 OK", "X-A: 1\r\n continued\r\n\r\n", 500},
        {"space in the name", "200 OK", "X A: 1\r\n\r\n", 500},
        {"empty name", "200 OK", ": 1\r\n\r\n", 500},
        {"status with CR LF", "200 OK\r\nSet-Cookie: a", "\r\n", 500},
        {"status without number", "OK", "\r\n", 500},
        {"status 1xx", "101 Switching Protocols", "\r\n", 500},
        {"status 600", "600 Nope", "\r\n", 500},
        {"status without space", "200OK", "\r\n", 500},
    };
    for (const HeaderCase& row : kCases) {
        SCOPED_TRACE(row.name);
        Request request;
        auto response = request.Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            // If the header is turned down, the write is skipped and the script reports failure,
            // so no body bytes are offered after a refused header.
            if (!SendHeader(ecb, row.status, row.headers) || !Write(ecb, "page")) {
                return DWORD{HSE_STATUS_ERROR};
            }
            return DWORD{HSE_STATUS_SUCCESS};
        });
        EXPECT_EQ(response.status, row.want_status);
        if (row.want_status == 500) {
            EXPECT_NE(response.fault, nullptr);
            // An exact match, so none of the module's own fields, such as a smuggled Set-Cookie,
            // can be left in the refusal.
            EXPECT_EQ(response.header_text, "Content-Type: text/html\r\n");
            EXPECT_EQ(Body(response).find("page"), std::string::npos);
        } else {
            EXPECT_EQ(Body(response), "page");
        }
    }
}

// A page the module names no type for goes out as UTF-8 HTML, so that a
// browser posts its forms in UTF-8; any other answer keeps its fields.
TEST(ExtensionRequest, APageWithoutAContentTypeIsNamedUtf8Html) {
    struct Case {
        const char* name;
        const char* status;
        const char* headers;
        std::string body;
        std::string want;  // the header text the front gets
    };
    const std::string kAdded = "Content-Type: text/html; charset=utf-8\r\n";
    // The field is added only to a 200 that has a body and no Content-Type, whose name is matched
    // in any case. Adding it drops the closing empty line: "X-A: 1\r\n\r\n" becomes "X-A: 1\r\n"
    // plus the new field. Text that needs no addition keeps its empty line, so a reader of
    // header_text must accept both forms.
    const Case kCases[] = {
        {"200 with an empty block", "200 OK", "\r\n", "page", kAdded},
        {"200 without the closing empty line", "200 OK", "X-A: 1\r\n", "page",
         "X-A: 1\r\n" + kAdded},
        {"200 with other fields", "200 OK", "X-A: 1\r\n\r\n", "page", "X-A: 1\r\n" + kAdded},
        {"200 without any header text", "200 OK", nullptr, "page", kAdded},
        {"the module's own type stays", "200 OK", "content-type: text/plain\r\n\r\n", "page",
         "content-type: text/plain\r\n\r\n"},
        {"200 without a body", "200 OK", "\r\n", "", "\r\n"},
        {"an error page", "400 Bad Request", "X-A: 1\r\n\r\n", "page", "X-A: 1\r\n\r\n"},
        {"another 2xx", "201 Created", "\r\n", "page", "\r\n"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        Request request;
        auto response = request.Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            SendHeader(ecb, row.status, row.headers);
            // The row without a body must make no WriteClient call at all, not a call with zero
            // bytes.
            if (!row.body.empty()) {
                Write(ecb, row.body);
            }
            return DWORD{HSE_STATUS_SUCCESS};
        });
        EXPECT_EQ(response.header_text, row.want);
    }
}

TEST(ExtensionRequest, HostOwnedFieldsAreNotPassedOn) {
    std::string seen;
    // Content-Length and connection are left out whatever their case, since a module's count of 9
    // could contradict the body really sent. The blanks around "v" are trimmed, and the closing
    // empty line yields no field.
    ForEachHeaderField("Content-Length: 9\r\nX-A:  v  \r\nconnection: close\r\n\r\n",
                       [&](std::string_view name, std::string_view value) {
                           seen.append(name).append("=").append(value).append(";");
                       });
    EXPECT_EQ(seen, "X-A=v;");
}

TEST(ExtensionRequest, Redirects) {
    struct Row {
        const char* name;
        std::string url;
        DWORD length;
        int want_status;
    };
    // The ampersand and quotes must stay raw in the Location field but be escaped in the HTML
    // body, so both forms are checked below.
    const std::string url = "http://example.test/ok?a=1&b=\"2\"";
    // One zero may be counted, and only as the last byte. In the CR LF row, 19 is the 18 bytes of
    // text plus that zero, so the line break alone is the reason to refuse. In the NUL row, the 5
    // bytes go on past the zero to "x".
    const Row kRows[] = {
        {"exact length", url, static_cast<DWORD>(url.size()), 302},
        {"length counts the zero", url, static_cast<DWORD>(url.size() + 1), 302},
        {"CR LF in the URL", "/ok\r\nSet-Cookie: a", 19, 500},
        {"NUL inside the length", std::string("/ok\0x", 5), 5, 500},
        {"empty URL", "", 0, 500},
        {"one byte past the bound", std::string(kMaxRedirectUrlBytes + 1, 'a'),
         static_cast<DWORD>(kMaxRedirectUrlBytes + 1), 500},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Request request;
        // Starts as TRUE so that the check for FALSE proves the late write was really tried and
        // turned down.
        BOOL write_after = TRUE;
        auto response = request.Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            BOOL ok = Redirect(ecb, row.url, row.length);
            // Tried even when the redirect was refused: a module must not be able to put a page in
            // place of a rejected redirect.
            write_after = Write(ecb, "late");
            return DWORD{ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR};
        });
        EXPECT_EQ(response.status, row.want_status);
        EXPECT_FALSE(write_after);  // nothing may follow a redirect
        if (row.want_status == 302) {
            // Both accepted rows expect the same text, which shows that a counted zero does not
            // end up in the field.
            EXPECT_EQ(response.header_text, "Location: " + url + "\r\nContent-Type: text/html\r\n");
            EXPECT_NE(Body(response).find("&amp;b=&quot;2&quot;"), std::string::npos);
        }
    }
}

// The URL is used as the module gave it; only bytes a header line cannot
// carry raw are percent-encoded: blanks (a front would trim them away) and
// bytes above 0x7F.
TEST(ExtensionRequest, RedirectUrlIsEncodedOnlyWhereTheHeaderNeedsIt) {
    struct Row {
        const char* name;
        std::string url;
        std::string location;
    };
    // The bound applies to the URL as the module gave it, not to its encoded form.
    const std::string at_bound(kMaxRedirectUrlBytes, 'a');
    // An existing "%20" must not become "%2520", so percent signs are left alone. The two bytes of
    // an accented letter are encoded one by one, C3 A9 becoming "%C3%A9", and a byte that is not
    // valid UTF-8 is treated the same way.
    const Row kRows[] = {
        {"blanks inside and around", "  /a b  ", "%20%20/a%20b%20%20"},
        {"blanks only", "   ", "%20%20%20"},
        {"8-bit bytes", "/caf\xC3\xA9?\xFF", "/caf%C3%A9?%FF"},
        {"escapes and markup stay", "/a%20b?<x>&\"'", "/a%20b?<x>&\"'"},
        {"exactly at the bound", at_bound, at_bound},
        {"blanks at the bound", std::string(kMaxRedirectUrlBytes, ' '),
         [] {
             // Each blank grows to three characters, so this Location is three times the bound and
             // is still accepted.
             std::string encoded;
             for (size_t i = 0; i < kMaxRedirectUrlBytes; ++i) {
                 encoded += "%20";
             }
             return encoded;
         }()},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Request request;
        auto response = request.Run([&](EXTENSION_CONTROL_BLOCK* ecb) {
            return DWORD{Redirect(ecb, row.url, static_cast<DWORD>(row.url.size()))
                             ? HSE_STATUS_SUCCESS
                             : HSE_STATUS_ERROR};
        });
        EXPECT_EQ(response.status, 302);
        EXPECT_EQ(response.header_text,
                  "Location: " + row.location + "\r\nContent-Type: text/html\r\n");
    }
}

TEST(ExtensionRequest, FailuresAndOrder) {
    Request request;
    // Failure without any output becomes the host's own 500; success without output, further down,
    // is an empty 200.
    auto silent = request.Run([](EXTENSION_CONTROL_BLOCK*) { return DWORD{HSE_STATUS_ERROR}; });
    EXPECT_EQ(silent.status, 500);
    EXPECT_STREQ(silent.fault, "module failed without answering");

    // Once output has been accepted, a failure no longer changes the status or drops the body.
    // Closing the connection is what then sets this answer apart from a complete one.
    auto after = request.Run([](EXTENSION_CONTROL_BLOCK* ecb) {
        SendHeader(ecb, "200 OK", "\r\n");
        Write(ecb, "partial");
        return DWORD{HSE_STATUS_ERROR};
    });
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(Body(after), "partial");
    EXPECT_TRUE(after.close_connection);

    auto nothing = request.Run([](EXTENSION_CONTROL_BLOCK*) { return DWORD{HSE_STATUS_SUCCESS}; });
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body.size(), 0u);

    // The first write settles the header, so a later one is refused. The whole answer turns into a
    // 500 even though the module reports success.
    auto late_header = request.Run([](EXTENSION_CONTROL_BLOCK* ecb) {
        Write(ecb, "body first");
        EXPECT_FALSE(SendHeader(ecb, "200 OK", "X-A: 1\r\n\r\n"));
        return DWORD{HSE_STATUS_SUCCESS};
    });
    EXPECT_EQ(late_header.status, 500);

    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which does not fit g_module.
    auto thrower =
        request.Run([](EXTENSION_CONTROL_BLOCK*) -> DWORD { throw std::runtime_error("boom"); });
    EXPECT_EQ(thrower.status, 500);

    auto runaway = request.Run([](EXTENSION_CONTROL_BLOCK* ecb) {
        std::string mib(1 << 20, 'x');
        // The "<=" gives one write more than the whole MiBs that fit, so the total passes the
        // bound whether or not it is a multiple of 1 MiB.
        for (size_t i = 0; i <= kMaxResponseBodyBytes / mib.size(); ++i) {
            if (!Write(ecb, mib)) {
                return DWORD{HSE_STATUS_ERROR};
            }
        }
        return DWORD{HSE_STATUS_SUCCESS};
    });
    EXPECT_EQ(runaway.status, 500);
    // What was collected before the bound was hit must be dropped, leaving only a short error
    // page.
    EXPECT_LT(runaway.body.size(), 1024u);
}

// A front's header fields, as the HTTP and FastCGI fronts offer them.
bool FakeHeaders(const void* source, std::string_view variable, std::string* value) {
    // The host hands header_source back as an untyped pointer, so this cast must name exactly the
    // map type that the test stored there.
    const auto& fields = *static_cast<const std::map<std::string, std::string>*>(source);
    const auto found = fields.find(std::string(variable));
    if (found == fields.end()) {
        return false;
    }
    *value = found->second;
    return true;
}

// Any failure reads as "(none)", including a value too long for the buffer, so expected values
// must stay under 64 characters.
std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name) {
    char value[64];
    DWORD size = sizeof value;
    if (!ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), value, &size)) {
        return "(none)";
    }
    return value;
}

// The size argument is separate from the report's own cbSize so that a test can make either one
// wrong alone.
BOOL Report(EXTENSION_CONTROL_BLOCK* ecb, const HSE_LARKPOST_SEND_REPORT* report, DWORD size) {
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_LARKPOST_SEND_REPORT,
                                      const_cast<HSE_LARKPOST_SEND_REPORT*>(report), &size,
                                      nullptr);
}

TEST(ExtensionRequest, HeaderFieldsFrontAndSendReports) {
    const std::map<std::string, std::string> fields = {{"HTTP_ORIGIN", "https://a.example"}};
    HostMetrics metrics;
    std::string path = testing::TempDir() + "larkpost-audit-XXXXXX";
    // mkstemp replaces the X characters in place, so path holds the real name afterwards. Only the
    // name is wanted; the audit log opens the file itself.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    AuditLog audit;
    std::string error;
    ASSERT_TRUE(audit.OpenFile(path, &error)) << error;

    Request request;
    char peer[] = "192.0.2.1";
    // Set directly, not through Run, because this test needs input fields that Run leaves unset.
    g_module = [&](EXTENSION_CONTROL_BLOCK* ecb) {
        EXPECT_EQ(Variable(ecb, "HTTP_ORIGIN"), "https://a.example");
        EXPECT_EQ(Variable(ecb, "HTTP_REFERER"), "(none)");
        // The bare prefix names no header field and must be answered like a missing one.
        EXPECT_EQ(Variable(ecb, "HTTP_"), "(none)");
        EXPECT_EQ(Variable(ecb, "LARKPOST_FRONT"), "http");
        EXPECT_EQ(Variable(ecb, "REMOTE_ADDR"), "192.0.2.1");
        EXPECT_EQ(Variable(ecb, "REMOTE_HOST"), "192.0.2.1");

        // The values are positional, so they must follow the order of the struct's fields. The 2
        // comes out as recipients=2 and the 1500 as smtp=1.500ms, which makes it microseconds.
        HSE_LARKPOST_SEND_REPORT good{
            sizeof good, HSE_LARKPOST_SEND_DELIVERED, 0, 0, 2, 1500, "192.0.2.1", "mx.example",
            "contact", 0, 0};
        EXPECT_TRUE(Report(ecb, &good, sizeof good));
        // A module built before lpszForm: its shorter report names no form.
        HSE_LARKPOST_SEND_REPORT older = good;
        // The offset of lpszForm is the size of everything before it, which is what a report
        // without that field would state.
        older.cbSize = offsetof(HSE_LARKPOST_SEND_REPORT, lpszForm);
        older.lpszForm = nullptr;
        EXPECT_TRUE(Report(ecb, &older, older.cbSize));
        // Reports the host can't read are refused and counted nowhere.
        HSE_LARKPOST_SEND_REPORT shortSize = good;
        shortSize.cbSize = 8;
        HSE_LARKPOST_SEND_REPORT unknownOutcome = good;
        unknownOutcome.dwOutcome = HSE_LARKPOST_SEND_SPOOLED + 1;  // the first unknown
        HSE_LARKPOST_SEND_REPORT noClient = good;
        noClient.lpszClient = nullptr;
        // The full size is passed here, so the one altered field is the only reason for each
        // refusal.
        for (const HSE_LARKPOST_SEND_REPORT* bad : {&shortSize, &unknownOutcome, &noClient}) {
            EXPECT_FALSE(Report(ecb, bad, sizeof *bad));
        }
        // The reverse of shortSize: the report's own size is right, but the call offers only 8
        // bytes.
        EXPECT_FALSE(Report(ecb, &good, 8));
        EXPECT_FALSE(Report(ecb, nullptr, sizeof good));
        return DWORD{HSE_STATUS_SUCCESS};
    };
    RequestInput input;
    input.method = request.method.data();
    input.query = request.query.data();
    input.path_info = request.path_info;
    input.content_type = request.content_type;
    input.remote_address = peer;
    input.front = "http";
    input.find_header = &FakeHeaders;
    // The input only borrows the map, as it does the metrics and the audit log, so they must live
    // until the run ends.
    input.header_source = &fields;
    input.metrics = &metrics;
    input.audit = &audit;
    ExtensionResponse response;
    RunExtensionRequest(&FakeProc, input, &response);
    EXPECT_EQ(response.status, 200);

    const std::string text = metrics.Render(HostGauges{});
    // The leading line break ties the match to the start of a line. Two reports were accepted, so
    // this total is 2, while the form's total below is 1 because the older report names no form.
    EXPECT_NE(text.find("\nlarkpost_sends_total{outcome=\"delivered\"} 2\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nlarkpost_form_sends_total{form=\"contact\",outcome=\"delivered\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nlarkpost_smtp_exchange_duration_seconds_count 2\n"), std::string::npos);
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    char line[512] = {};
    char older[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    ASSERT_NE(std::fgets(older, sizeof older, file), nullptr);
    EXPECT_EQ(std::fgetc(file), EOF);  // two lines: the good reports
    std::fclose(file);
    std::remove(path.c_str());
    // Lines follow the order of the reports, so the first belongs to the one with a form.
    EXPECT_NE(std::string(line).find(" send client=192.0.2.1 outcome=delivered page=- "
                                     "recipients=2 server=mx.example smtp=1.500ms form=contact\n"),
              std::string::npos)
        << line;
    // The line break right after the time proves that no form field was written for the shorter
    // report.
    EXPECT_NE(std::string(older).find("server=mx.example smtp=1.500ms\n"), std::string::npos)
        << older;
}

}  // namespace
}  // namespace larkpost
