// The webhook's POST with libcurl's easy interface.
#include "gateway/webhook/webhook_post.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace larkpost {
namespace {

// Claims every byte as handled: any other count makes libcurl fail the transfer, and with no
// callback it would write the answer to stdout.
size_t DropAnswer(char*, size_t size, size_t count, void*) {
    return size * count;
}

void InitializeCurlOnce() {
    // Several delivery threads may post at once, and the global set-up must run once before any
    // handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

WebhookAnswer PostWebhook(const std::string& url, const WebhookHeaders& headers,
                          const std::string& body, int64_t timeoutMs) {
    InitializeCurlOnce();
    WebhookAnswer answer;
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (!curl) {
        answer.error = "libcurl could not start a request";
        return answer;
    }
    curl_slist* list = nullptr;
    const std::string lines[] = {
        "Content-Type: application/json",
        std::string(kWebhookIdHeader) + ": " + headers.id,
        std::string(kWebhookTimestampHeader) + ": " + headers.timestamp,
        std::string(kWebhookSignatureHeader) + ": " + headers.signature,
        "Expect:",  // the body at once, no 100-continue round trip
    };
    for (const std::string& line : lines) {
        // Append copies the line and returns null on failure with the old list intact, so `list`
        // is overwritten only after the check and can still be freed.
        curl_slist* appended = curl_slist_append(list, line.c_str());
        if (appended == nullptr) {
            curl_slist_free_all(list);
            answer.error = "out of memory";
            return answer;
        }
        list = appended;
    }
    // Owns the list from here on, as libcurl doesn't copy it; it must last until the request has
    // run.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(
        list, &curl_slist_free_all);
    char errors[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which don't suit a process with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole request, connecting included, so the two limits don't add up.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect is not followed; its 3xx comes back as the status.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "larkpost");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    // Makes the request a POST. The bytes aren't copied, so `body` must outlive the perform call;
    // the size is given so that libcurl doesn't look for a terminating zero.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DropAnswer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    const CURLcode code = curl_easy_perform(handle);
    // Handled apart from other failures so that the error names the limit in force.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        answer.error = "no answer within " + std::to_string(timeoutMs) + " ms";
        return answer;
    }
    if (code != CURLE_OK) {
        // The buffer holds the more detailed text but may be left empty; the code's general text
        // then stands in.
        answer.error = errors[0] != '\0' ? errors : curl_easy_strerror(code);
        return answer;
    }
    // CURLE_OK means an answer came, not that it was a 2xx: a 500 arrives here too, and the caller
    // judges the status.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.error = "HTTP " + std::to_string(answer.status);
    return answer;
}

}  // namespace larkpost
