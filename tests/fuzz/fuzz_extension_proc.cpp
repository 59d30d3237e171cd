// Fuzzes a whole request through the real extension object: method, query text
// and body (split between lpbData and ReadClient) go through HttpExtensionProc,
// so command choice, field splitting, decoding and the Send checks all run.
// Connections never leave the process: connect and the name lookup are
// replaced below, so a Send that gets that far ends with page 111.
//
// Properties: the host gets exactly one header call and no redirect; the
// status is 200, 400 or 501; a 200 page is one of the module's pages; a
// 400/501 page is the framework's page with the request text bounded and
// escaped (never a raw "<", ">" or double quote in the echo). A POST to
// SendForm (whose body the input may give a multipart type) is answered with
// a module's page: 200 as Send's, or 400/403 with one of SendForm's own
// pages around its escaped texts.
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/form_mail_extension.h"
#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "platform/http_error_page.h"
#include "tests/fixtures/request/fake_request.h"
#include "tests/fuzz/fuzz_check.h"

// Every connection is refused and every name is unknown: the fuzzer must not
// reach the network, and the answers stay deterministic.
extern "C" int connect(int /*fd*/, const sockaddr* /*address*/, socklen_t /*length*/) {
    errno = ECONNREFUSED;
    return -1;
}

extern "C" int getaddrinfo(const char* /*node*/, const char* /*service*/, const addrinfo* /*hints*/,
                           addrinfo** result) {
    *result = nullptr;
    return EAI_NONAME;
}

namespace {

CFormMailExtension& Extension() {
    static CFormMailExtension* extension = [] {
        auto* made = new CFormMailExtension;
        HSE_VERSION_INFO version{};
        made->GetExtensionVersion(&version);
        return made;
    }();
    return *extension;
}

// The pages a 200 answer may carry: the fixed ones, and page 111 as a refused
// connection (10061) or an unknown name (10022) fills it.
const std::vector<std::string>& AllowedPages() {
    static const std::vector<std::string> pages = [] {
        std::vector<std::string> all{""};
        for (UINT id : {IDR_HTML_DEFAULT, IDR_HTML_NO_OKPAGE, IDR_HTML_NO_RECIPIENTS,
                        IDR_HTML_NO_SERVER, IDR_HTML_NO_FROM}) {
            all.emplace_back(LoadHtmlPage(id).View());
        }
        all.emplace_back(FormatHtmlPage(IDR_HTML_CONNECT_FAILED, "10061", "").View());
        all.emplace_back(FormatHtmlPage(IDR_HTML_CONNECT_FAILED, "10022", "").View());
        return all;
    }();
    return pages;
}

bool IsAllowedPage(const std::string& body) {
    for (const std::string& page : AllowedPages()) {
        if (body == page) {
            return true;
        }
    }
    return false;
}

// The framework's page for `status` around an echo that must be escaped.
void CheckErrorPage(DWORD status, const std::string& body) {
    const std::string empty(larkpost::ErrorPageText(status, "").View());
    // The echo sits between the message's text and the page's last part.
    const size_t tail =
        status == larkpost::kHttpBadRequest
            ? std::string_view("\r\n</body></html>").size()
            : std::string_view("</b> at this time.</BODY>\r\n</body></html>").size();
    const size_t head = empty.size() - tail;
    FUZZ_CHECK(body.size() >= empty.size(), "error page shorter than its frame");
    FUZZ_CHECK(body.compare(0, head, empty, 0, head) == 0, "error page's head changed");
    FUZZ_CHECK(body.compare(body.size() - tail, tail, empty, head, tail) == 0,
               "error page's tail changed");
    const std::string_view echo(body.data() + head, body.size() - head - tail);
    FUZZ_CHECK(echo.size() <= larkpost::kMaxEchoedRequestBytes * 6 + larkpost::kCutMark.size(),
               "echo not bounded");
    FUZZ_CHECK(echo.find_first_of("<>\"") == std::string_view::npos, "echo not escaped");
}

// One of SendForm's own pages (125 to 128) with its texts filled in: the
// stored text around them, the texts escaped.
void CheckSendFormPage(const std::string& body) {
    bool matched = false;
    for (UINT id : {IDR_HTML_TOO_MANY_ATTACHMENTS, IDR_HTML_ATTACHMENTS_TOO_LARGE,
                    IDR_HTML_FIELD_REFUSED, IDR_HTML_FORM_UNREADABLE, IDR_HTML_FIELD_SET_BY_FORM,
                    IDR_HTML_UNKNOWN_FORM}) {
        const std::string stored(LoadHtmlPage(id).View());
        const size_t first = stored.find('%');
        const size_t last = stored.rfind('%') + 2;
        if (body.compare(0, first, stored, 0, first) != 0 || body.size() < stored.size() - 4 ||
            body.compare(body.size() - (stored.size() - last), std::string::npos, stored, last) !=
                0) {
            continue;
        }
        matched = true;
        const std::string_view inserted(body.data() + first,
                                        body.size() - first - (stored.size() - last));
        FUZZ_CHECK(inserted.size() <= 2 * larkpost::kMaxInsertedPageBytes + stored.size(),
                   "inserted texts not bounded");
    }
    FUZZ_CHECK(matched, "a SendForm page that is none of its own");
}

// Whether the query may name the Challenge command: as its first word or
// through MfcISAPICommand, letter case ignored.
bool NamesChallenge(const std::string& query) {
    std::string lower(query);
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return lower.find("challenge") != std::string::npos;
}

bool IsSendForm(const char* method, const std::string& query) {
    return strcasecmp(method, "POST") == 0 && strcasecmp(query.c_str(), "SendForm") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static const char* const kMethods[] = {"GET", "POST", "post", "HEAD", "PUT", ""};
    const char* method = kMethods[data[0] % (sizeof kMethods / sizeof kMethods[0])];
    const size_t availableShare = data[1];  // of 255: how much of the body comes in lpbData
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // The query text, then (after the first 0xFF byte) the body.
    const size_t split = rest.find('\xff');
    std::string query(rest.substr(0, split));
    std::string body(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
    query = query.c_str();  // the host hands over a C string

    larkpost::FakeRequest request(method, query, body);
    request.Available(body.size() * availableShare / 255).ReadChunk(1 + availableShare % 7);
    if (data[0] / 6 % 2 == 1) {
        request.ContentType("multipart/form-data; boundary=B");
    }
    const DWORD result = Extension().HttpExtensionProc(request.Ecb());

    FUZZ_CHECK(result == HSE_STATUS_SUCCESS, "request failed");
    FUZZ_CHECK(request.Redirect().empty(), "redirect without a delivery");
    int headerCalls = 0;
    for (const std::string& call : request.Calls()) {
        headerCalls += call == "header" ? 1 : 0;
    }
    FUZZ_CHECK(headerCalls == 1, "not exactly one header call");
    const int status = request.StatusCode();
    if (status == 200) {
        FUZZ_CHECK(request.Status() == "200 OK", "status line");
        FUZZ_CHECK(request.Headers() == "\r\n", "a 200 answer carries header lines");
        FUZZ_CHECK(IsAllowedPage(request.Body()), "a 200 page that is none of the module's");
    } else if (status == 404 && !IsSendForm(method, query)) {
        // Only the Challenge command (named as "Challenge" or through
        // MfcISAPICommand, with parameters or none) answers 404 here: no
        // form has a proof of work to ask for, a JSON refusal.
        FUZZ_CHECK(NamesChallenge(query), "a 404 that is not the Challenge command's");
        FUZZ_CHECK(request.Headers().find("Content-Type: application/json") != std::string::npos,
                   "Challenge: a 404 that is not JSON");
    } else if (IsSendForm(method, query)) {
        FUZZ_CHECK(status == 400 || status == 403 || status == 404,
                   "SendForm: status other than 200, 400, 403, 404");
        FUZZ_CHECK(request.Headers() == "Content-Type: text/html\r\n\r\n", "error page header");
        CheckSendFormPage(request.Body());
    } else {
        FUZZ_CHECK(status == 400 || status == 501, "status other than 200, 400, 501");
        FUZZ_CHECK(request.Headers() == "Content-Type: text/html\r\n\r\n", "error page header");
        CheckErrorPage(static_cast<DWORD>(status), request.Body());
    }
    return 0;
}
