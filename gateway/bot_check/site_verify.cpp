// One siteverify request with libcurl's easy interface, the answer read
// into a bounded buffer and judged with nlohmann-json.
#include "gateway/bot_check/site_verify.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace larkpost {
namespace {

using Json = nlohmann::json;

constexpr long kHttpOk = 200;

// The error codes that blame our request, not the visitor's token: a wrong
// or missing secret, or the provider's own failure.
constexpr std::string_view kServerSideCodes[] = {"missing-input-secret", "invalid-input-secret",
                                                 "sitekey-secret-mismatch", "internal-error"};

// The flag sets an answer cut off for its size apart from the other causes of a write error, as
// libcurl reports the same code for both.
struct Answer {
    std::string body;
    bool tooLarge = false;
};

// libcurl may hand over one answer in several pieces, so the bound is on their sum. With 65000
// bytes held, a piece of 536 makes 65536 and is kept; one of 537 is refused whole.
size_t CollectAnswer(char* data, size_t size, size_t count, void* context) {
    auto* answer = static_cast<Answer*>(context);
    const size_t bytes = size * count;
    if (answer->body.size() + bytes > kMaxSiteVerifyAnswerBytes) {
        answer->tooLarge = true;
        return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
    }
    answer->body.append(data, bytes);
    return bytes;
}

// An error code or host name as the log may show it: letters, digits, "-",
// "_" and "." kept, anything else as "?", cut at kMaxErrorCodeBytes.
std::string LoggableCode(const std::string& code) {
    std::string out;
    for (const char ch : code.substr(0, kMaxErrorCodeBytes)) {
        // Written out as ranges rather than with isalnum, whose result depends on the locale and
        // which is undefined for a negative char, as bytes from 0x80 up are where char is signed.
        const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                           (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.';
        out += plain ? ch : '?';
    }
    return out;
}

// "key=value&..." from bytes of our own and the escaped values; the buffer
// holds the secret, so its owner wipes it.
void AppendField(CURL* curl, std::string_view name, std::string_view value, std::string* body) {
    // Escaping keeps a value from ending its field or starting another: a token "a&secret=b" is
    // sent as "a%26secret%3Db".
    char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
    if (!body->empty()) {
        *body += '&';
    }
    *body += name;
    *body += '=';
    if (escaped != nullptr) {
        const size_t size = std::strlen(escaped);
        *body += std::string_view(escaped, size);
        // For the secret's field this is one more copy of it, and curl_free releases memory
        // without clearing it, so the wipe comes first.
        OPENSSL_cleanse(escaped, size);
        curl_free(escaped);
    }
}

// The global setup isn't thread-safe on every libcurl build. call_once makes other threads that
// construct a client meanwhile wait until it has finished.
void InitializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const char* DefaultVerifyUrl(SiteVerifyProvider provider) {
    return provider == SiteVerifyProvider::Turnstile ? kTurnstileVerifyUrl : kHcaptchaVerifyUrl;
}

const char* TokenField(SiteVerifyProvider provider) {
    return provider == SiteVerifyProvider::Turnstile ? kTurnstileField : kHcaptchaField;
}

SiteVerifyClient::SiteVerifyClient(SiteVerifyProvider provider, std::string url,
                                   std::string_view secret, int64_t timeoutMs, std::string caFile)
    : m_provider(provider),
      m_url(std::move(url)),
      m_secret(secret.begin(), secret.end()),
      m_timeoutMs(timeoutMs),
      m_caFile(std::move(caFile)) {
    // Done before any Verify can run: curl_easy_init would otherwise do the global setup itself,
    // perhaps in two request threads at once.
    InitializeCurlOnce();
}

SiteVerifyClient::~SiteVerifyClient() {
    // A vector frees its bytes uncleared, and a plain memset just before that may be optimized
    // away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(m_secret.data(), m_secret.size());
}

// Refuses what needs no request, posts the form, then sorts the outcome: trouble with the transfer
// or a status other than 200 is a verifier error, and the body of a 200 goes to Judge. The handle
// and the buffers are locals, which is what lets threads share one client.
BotCheckResult SiteVerifyClient::Verify(std::string_view token, std::string_view remoteIp,
                                        const std::vector<std::string>& allowedHosts,
                                        std::string_view action) const {
    const std::string field = TokenField(m_provider);
    if (token.empty()) {
        return BotCheckResult::Failed("no " + field + " field");
    }
    // Checked before escaping, which can triple the size: 8192 bytes may become 24576.
    if (token.size() > kMaxBotCheckTokenBytes) {
        return BotCheckResult::Failed(field + " longer than " +
                                      std::to_string(kMaxBotCheckTokenBytes) + " bytes");
    }
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    if (!curl) {
        return BotCheckResult::VerifierError("libcurl could not start a request");
    }
    std::string body;
    AppendField(curl.get(), "secret", std::string_view(m_secret.data(), m_secret.size()), &body);
    AppendField(curl.get(), "response", token, &body);
    if (!remoteIp.empty()) {
        AppendField(curl.get(), "remoteip", remoteIp, &body);
    }
    Answer answer;
    char errors[CURL_ERROR_SIZE] = {};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals to time out name lookups, which a process with many
    // threads can't have.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer, connecting included, so the equal connect limit below
    // adds no time to it. To libcurl 0 means no limit here, not an immediate timeout.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeoutMs));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeoutMs));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_caFile.c_str());
    }
    // A redirect is not followed, so the secret goes to no address but m_url; a 302 ends below as
    // a verifier error for its status.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "larkpost");
    // libcurl keeps this pointer and makes no copy, so body must stay unchanged until
    // curl_easy_perform has returned.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
    const CURLcode code = curl_easy_perform(handle);
    // Nothing returns between the filling of body and this line, so each outcome below comes after
    // the wipe. It can't move above the transfer, which reads the buffer.
    OPENSSL_cleanse(body.data(), body.size());
    // Must come before the general test of code: CollectAnswer's refusal ends the transfer with
    // CURLE_WRITE_ERROR, which would be reported as an unreachable provider.
    if (answer.tooLarge) {
        return BotCheckResult::VerifierError("siteverify answer longer than " +
                                             std::to_string(kMaxSiteVerifyAnswerBytes) + " bytes");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return BotCheckResult::VerifierError("siteverify gave no answer within " +
                                             std::to_string(m_timeoutMs) + " ms");
    }
    if (code != CURLE_OK) {
        std::string why = "siteverify unreachable: ";
        // libcurl doesn't fill the buffer for every error; the zeroed first byte then selects the
        // general text for the code.
        why += errors[0] != '\0' ? errors : curl_easy_strerror(code);
        return BotCheckResult::VerifierError(why);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != kHttpOk) {
        return BotCheckResult::VerifierError("siteverify answered HTTP " + std::to_string(status));
    }
    return Judge(answer.body, allowedHosts, action);
}

// A refusal is sorted by its error codes into the visitor's fault or ours. A success must still
// pass the host and action checks, each skipped when its argument is empty.
BotCheckResult SiteVerifyClient::Judge(const std::string& text,
                                       const std::vector<std::string>& allowedHosts,
                                       std::string_view action) const {
    // The false turns exceptions off, so bad JSON gives a discarded value. The tests then go in
    // this order because [] on a const object is undefined for a key that isn't there.
    const Json answer = Json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object() || !answer.contains("success") ||
        !answer["success"].is_boolean()) {
        return BotCheckResult::VerifierError("siteverify answer is not its JSON");
    }
    if (!answer["success"].get<bool>()) {
        std::string codes;
        // One server-side code is enough, whatever stands beside it: "invalid-input-response" with
        // "invalid-input-secret" gives a verifier error, not a failed visitor.
        bool ours = false;
        const auto list = answer.find("error-codes");
        if (list != answer.end() && list->is_array()) {
            size_t shown = 0;
            for (const Json& entry : *list) {
                // Entries that aren't strings are passed over without counting towards the bound
                // of 8.
                if (!entry.is_string() || shown == kMaxReportedErrorCodes) {
                    continue;
                }
                // The comparison can use the filtered text because the codes in kServerSideCodes
                // are short and made of letters and hyphens, which LoggableCode leaves as they
                // are. A new one there must keep to that.
                const std::string code = LoggableCode(entry.get<std::string>());
                for (const std::string_view serverSide : kServerSideCodes) {
                    ours = ours || code == serverSide;
                }
                codes += (shown++ == 0 ? "" : ",") + code;
            }
        }
        const std::string why = codes.empty() ? "no error code" : codes;
        return ours ? BotCheckResult::VerifierError("siteverify refused our request: " + why)
                    : BotCheckResult::Failed("siteverify refused the token: " + why);
    }
    if (!allowedHosts.empty()) {
        const auto hostname = answer.find("hostname");
        if (hostname == answer.end() || !hostname->is_string()) {
            return BotCheckResult::Failed("siteverify names no hostname");
        }
        const std::string& host = hostname->get_ref<const std::string&>();
        bool allowed = false;
        for (const std::string& candidate : allowedHosts) {
            allowed = allowed || (candidate.size() == host.size() &&
                                  strncasecmp(candidate.c_str(), host.c_str(), host.size()) == 0);
        }
        if (!allowed) {
            return BotCheckResult::Failed("token solved on another site (" +
                                          LoggableCode(host.substr(0, kMaxErrorCodeBytes)) + ")");
        }
    }
    if (!action.empty()) {
        const auto got = answer.find("action");
        // A missing action counts as a wrong one, and unlike the host it is compared with letter
        // case.
        if (got == answer.end() || !got->is_string() || got->get<std::string>() != action) {
            return BotCheckResult::Failed("token solved for another action");
        }
    }
    return BotCheckResult::Passed();
}

}  // namespace larkpost
