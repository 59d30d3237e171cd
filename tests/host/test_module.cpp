// A module for the host's tests, written straight on the ISAPI types: each
// query text names a command that exercises one part of the host (slow or
// held requests, large bodies, unsafe answers, failures). Any request thread.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/isapi.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A build with LARKPOST_TEST_MODULE_NO_PROC leaves out HttpExtensionProc, the one user of these
// constants and helpers, so the attribute keeps the compiler from warning about them.
[[maybe_unused]] constexpr unsigned kSleepMs = 2000;
[[maybe_unused]] constexpr unsigned kHoldLimitMs = 60000;  // a hold never released still ends
[[maybe_unused]] constexpr unsigned kHoldPollMs = 10;
constexpr DWORD kReadChunk = 10000;  // odd-sized, so reads straddle buffer edges

// Starts with the cbAvailable bytes that came with the call and fetches the rest through
// ReadClient. With 4000 of 25000 bytes available, full reads would add 10000, 10000 and 1000. A
// read that fails or yields nothing ends the loop, and the caller gets the shorter body.
[[maybe_unused]] std::string ReadBody(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string body(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
    char chunk[kReadChunk];
    while (body.size() < ecb->cbTotalBytes) {
        // ReadClient takes the buffer size and gives back the count read in the same variable, so
        // it is set anew on each pass.
        DWORD size = sizeof chunk;
        if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) {
            break;
        }
        body.append(chunk, size);
    }
    return body;
}

// The ISAPI call takes the header text through its LPDWORD parameter, hence the casts. The status
// is measured with strlen, so it ends at its first NUL.
[[maybe_unused]] BOOL SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status,
                                 const char* headers) {
    DWORD length = static_cast<DWORD>(std::strlen(status));
    return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                      const_cast<char*>(status), &length,
                                      reinterpret_cast<LPDWORD>(const_cast<char*>(headers)));
}

[[maybe_unused]] BOOL Write(EXTENSION_CONTROL_BLOCK* ecb, std::string_view text) {
    DWORD bytes = static_cast<DWORD>(text.size());
    return ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &bytes, HSE_IO_SYNC);
}

// Sends the header first and the body only if that worked; a failure of either becomes
// HSE_STATUS_ERROR.
[[maybe_unused]] DWORD Answer(EXTENSION_CONTROL_BLOCK* ecb, const char* headers,
                              std::string_view body) {
    if (!SendHeader(ecb, "200 OK", headers) || !Write(ecb, body)) {
        return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_SUCCESS;
}

}  // namespace

// The version and description are filled in for both builds. With LARKPOST_TEST_MODULE_REFUSE the
// return value alone changes, giving the host a module that declines to load.
EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = MakeExtensionVersion(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    std::snprintf(version->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "Host test module");
#ifdef LARKPOST_TEST_MODULE_REFUSE
    return FALSE;
#else
    return TRUE;
#endif
}

#ifndef LARKPOST_TEST_MODULE_NO_PROC
EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
    std::string_view query(ecb->lpszQueryString);
    // Without an "&", find gives npos and substr keeps the whole query. "Hold&/tmp/go" gives
    // "Hold". The comparisons below are exact, case included.
    std::string_view command = query.substr(0, query.find('&'));
    if (command == "Sleep") {
        usleep(kSleepMs * 1000);
        return Answer(ecb, "Content-Type: text/plain\r\n\r\n", "slept\n");
    }
    if (command == "Hold") {
        // Held until the file named after "&" exists; says so on stderr
        // first, so a test can wait until its requests are inside.
        const size_t amp = query.find('&');
        if (amp == std::string_view::npos) {
            return HSE_STATUS_ERROR;
        }
        const std::string release(query.substr(amp + 1));
        std::fprintf(stderr, "test module: holding until %s\n", release.c_str());
        // The file is looked for before each sleep, so one that already exists is answered without
        // waiting. The count adds up the sleeps asked for, not clock time: 6000 sleeps of 10 ms
        // reach the limit.
        for (unsigned waited = 0; access(release.c_str(), F_OK) != 0; waited += kHoldPollMs) {
            if (waited >= kHoldLimitMs) {
                return Answer(ecb, "Content-Type: text/plain\r\n\r\n", "never released\n");
            }
            usleep(kHoldPollMs * 1000);
        }
        return Answer(ecb, "Content-Type: text/plain\r\n\r\n", "released\n");
    }
    if (command == "Echo") {
        std::string body = ReadBody(ecb);
        // The two counts let a test see how much of the body came with the call and how much was
        // left to ReadClient.
        std::string headers = "Content-Type: application/octet-stream\r\nX-Total-Bytes: " +
                              std::to_string(ecb->cbTotalBytes) +
                              "\r\nX-Available-Bytes: " + std::to_string(ecb->cbAvailable) +
                              "\r\n\r\n";
        return Answer(ecb, headers.c_str(), body);
    }
    if (command == "Header") {  // the body is the header text, verbatim
        // The temporary string lives until Answer returns, so the pointer stays valid throughout.
        // It is passed as a C string, so a NUL in the body ends the header text.
        return Answer(ecb, ReadBody(ecb).c_str(), "header test\n");
    }
    if (command == "Status") {  // the body is the status text, verbatim
        std::string status = ReadBody(ecb);
        if (!SendHeader(ecb, status.c_str(), "Content-Type: text/plain\r\n\r\n")) {
            return HSE_STATUS_ERROR;
        }
        return Write(ecb, "status test\n") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    }
    if (command == "Redirect") {  // the body is the URL, verbatim
        std::string url = ReadBody(ecb);
        DWORD length = static_cast<DWORD>(url.size());
        return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, url.data(),
                                          &length, nullptr)
                   ? HSE_STATUS_SUCCESS
                   : HSE_STATUS_ERROR;
    }
    if (command == "Error") {
        return HSE_STATUS_ERROR;
    }
    if (command == "ErrorAfterAnswer") {
        // The result is ignored on purpose of the command: the error is returned after a header
        // and body were handed over, whether or not they went out.
        Answer(ecb, "Content-Type: text/plain\r\n\r\n", "partial\n");
        return HSE_STATUS_ERROR;
    }
    if (command == "Info") {
        std::string info = std::string("method=") + ecb->lpszMethod +
                           "\nquery=" + ecb->lpszQueryString + "\npath_info=" + ecb->lpszPathInfo +
                           "\ncontent_type=" + ecb->lpszContentType +
                           "\ntotal=" + std::to_string(ecb->cbTotalBytes) + "\n";
        return Answer(ecb, "Content-Type: text/plain\r\n\r\n", info);
    }
    // An empty or unknown command ends here, with a header text that is just the blank line and so
    // names no content type.
    if (!SendHeader(ecb, "200 OK", "\r\n") || !Write(ecb, "test module\n")) {
        return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_SUCCESS;
}
#endif
