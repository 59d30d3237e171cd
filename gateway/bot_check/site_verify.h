// The hosted bot checks, Cloudflare Turnstile and hCaptcha: the token their
// widget puts in the form, posted with the site's secret and the client's
// address to the provider's siteverify endpoint over HTTPS (libcurl,
// certificates verified), and its JSON answer judged. Any answer that is not
// a documented one ends as a verifier error, so that no mail goes out on a
// check that could not be made (fail closed). Owns a copy of the secret
// (wiped when it goes); immutable afterwards: any number of threads verify at
// once, each with a connection of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/bot_check/bot_check_result.h"

namespace larkpost {

enum class SiteVerifyProvider { Turnstile, Hcaptcha };

constexpr const char* kTurnstileVerifyUrl =
    "https://challenges.cloudflare.com/turnstile/v0/siteverify";
constexpr const char* kHcaptchaVerifyUrl = "https://api.hcaptcha.com/siteverify";
constexpr const char* kTurnstileField = "cf-turnstile-response";  // the widgets' form fields
constexpr const char* kHcaptchaField = "h-captcha-response";
constexpr size_t kMaxSiteVerifyAnswerBytes = 64 << 10;  // the answer is a few hundred bytes
constexpr size_t kMaxBotCheckTokenBytes = 8192;  // Turnstile's are up to 2048, hCaptcha's longer
constexpr size_t kMaxReportedErrorCodes = 8;     // of an answer's error-codes, in the log
constexpr size_t kMaxErrorCodeBytes = 64;

// The provider's endpoint and its field: kTurnstileVerifyUrl, kHcaptchaVerifyUrl, ...
const char* DefaultVerifyUrl(SiteVerifyProvider provider);
const char* TokenField(SiteVerifyProvider provider);

class SiteVerifyClient {
  public:
    // `url` the siteverify endpoint (the policy checked it: https, or http to
    // loopback), `secret` the site's secret key (copied), `timeoutMs` for the
    // connection and the whole answer. `caFile`: the CAs to trust instead of
    // the system's, or "".
    SiteVerifyClient(SiteVerifyProvider provider, std::string url, std::string_view secret,
                     int64_t timeoutMs, std::string caFile = {});
    SiteVerifyClient(const SiteVerifyClient&) = delete;
    SiteVerifyClient& operator=(const SiteVerifyClient&) = delete;
    ~SiteVerifyClient();

    // Verifies `token` (the widget's field: untrusted, never logged) for the
    // client at `remoteIp` ("" to send none). Passed when the provider says
    // success and, when `allowedHosts` is not empty, its hostname is one of
    // them (letter case ignored), and when `action` is not "", its action is
    // that. Failed for an empty, oversized or refused token; VerifierError
    // when the provider can't be asked or its answer is not the documented
    // JSON, or it refuses our own request (a wrong secret, its own error).
    BotCheckResult Verify(std::string_view token, std::string_view remoteIp,
                          const std::vector<std::string>& allowedHosts,
                          std::string_view action) const;

  private:
    BotCheckResult Judge(const std::string& answer, const std::vector<std::string>& allowedHosts,
                         std::string_view action) const;

    SiteVerifyProvider m_provider;
    std::string m_url;
    std::vector<char> m_secret;  // wiped in the destructor
    int64_t m_timeoutMs;
    std::string m_caFile;
};

}  // namespace larkpost
