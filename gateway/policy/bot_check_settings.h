// The settings of a bot check, the proof a form's post must carry before its
// mail goes out: which check (a self-hosted ALTCHA proof of work, or a token
// Cloudflare Turnstile or hCaptcha verifies), its key or secret read from a
// file, and its bounds. Part of the immutable policy; read by any request
// thread. The secrets are read once, into memory that is wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/policy/relay.h"

namespace larkpost {

enum class BotCheckKind { None, Altcha, Turnstile, Hcaptcha };

constexpr int64_t kDefaultAltchaExpiresMs = 10 * 60 * 1000;  // a person fills a form within it
constexpr int64_t kMaxAltchaExpiresMs = int64_t{24} * 3600 * 1000;  // spent ones are kept as long
constexpr int kDefaultAltchaCost = 1000;     // PBKDF2 rounds for each counter the widget tries
constexpr int kMaxAltchaCost = 100000;       // issuing and verifying each derive one key
constexpr int kDefaultAltchaMinSeconds = 2;  // no person fills a form faster
constexpr int kMaxAltchaMinSeconds = 3600;
constexpr int64_t kDefaultBotCheckTimeoutMs = 3000;  // the provider's answer, whole
constexpr int64_t kMinBotCheckTimeoutMs = 100;
constexpr int64_t kMaxBotCheckTimeoutMs = 60000;  // a request's thread waits that long at most
constexpr size_t kMaxBotCheckSecretBytes = 1024;  // a key or secret file is one short line
constexpr size_t kMinAltchaKeyBytes = 16;         // an HMAC key shorter than that is guessable
constexpr size_t kMaxBotCheckActionBytes = 32;    // Turnstile's own bound for an action
constexpr size_t kMaxVerifyUrlBytes = 2048;

class BotCheckSettings {
  public:
    // bot-check: the check a post must pass; None when unset.
    BotCheckKind Kind() const { return m_kind; }

    // altcha-key-file and the key read from it (HMAC-SHA256 signs challenges).
    const std::string& AltchaKeyFile() const { return m_altchaKeyFile; }
    const Secret& AltchaKey() const { return m_altchaKey; }
    // altcha-expires: how long a challenge may be solved and posted.
    int64_t AltchaExpiresMs() const { return m_altchaExpiresMs; }
    // altcha-cost: the challenge's cost, PBKDF2 rounds for each try.
    int AltchaCost() const { return m_altchaCost; }
    // altcha-min-seconds: a post sooner than this after its challenge is a bot's.
    int AltchaMinSeconds() const { return m_altchaMinSeconds; }

    // turnstile-secret-file / hcaptcha-secret-file and the secrets read from them.
    const std::string& TurnstileSecretFile() const { return m_turnstileSecretFile; }
    const std::string& HcaptchaSecretFile() const { return m_hcaptchaSecretFile; }
    const Secret& TurnstileSecret() const { return m_turnstileSecret; }
    const Secret& HcaptchaSecret() const { return m_hcaptchaSecret; }
    // bot-check-timeout: the provider's whole answer within it.
    int64_t TimeoutMs() const { return m_timeoutMs; }
    // bot-check-action: the action the provider must report, or "" for any.
    const std::string& Action() const { return m_action; }
    // bot-check-verify-url: the siteverify endpoint instead of the provider's, or "".
    const std::string& VerifyUrl() const { return m_verifyUrl; }

    bool IsEmpty() const;

    // Takes every setting `outer` has and this one does not (a form's own
    // settings over the policy's global ones). Secrets are not copied: read
    // them afterwards with BotCheckSettingsReader::LoadSecrets.
    void InheritUnset(const BotCheckSettings& outer);

  private:
    friend class BotCheckSettingsReader;

    BotCheckKind m_kind = BotCheckKind::None;
    std::string m_altchaKeyFile;
    Secret m_altchaKey;
    int64_t m_altchaExpiresMs = kDefaultAltchaExpiresMs;
    int m_altchaCost = kDefaultAltchaCost;
    int m_altchaMinSeconds = kDefaultAltchaMinSeconds;
    std::string m_turnstileSecretFile;
    std::string m_hcaptchaSecretFile;
    Secret m_turnstileSecret;
    Secret m_hcaptchaSecret;
    int64_t m_timeoutMs = kDefaultBotCheckTimeoutMs;
    std::string m_action;
    std::string m_verifyUrl;

    // The line of each setting, 0 while unset.
    int m_kindLine = 0;
    int m_altchaKeyFileLine = 0;
    int m_altchaExpiresLine = 0;
    int m_altchaCostLine = 0;
    int m_altchaMinSecondsLine = 0;
    int m_turnstileSecretFileLine = 0;
    int m_hcaptchaSecretFileLine = 0;
    int m_timeoutLine = 0;
    int m_actionLine = 0;
    int m_verifyUrlLine = 0;
};

// The settings above as a policy parser meets them, one call a line. One
// settings object being read at a time.
class BotCheckSettingsReader {
  public:
    explicit BotCheckSettingsReader(BotCheckSettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames =
        "bot-check, altcha-key-file, altcha-expires, altcha-cost, altcha-min-seconds, "
        "turnstile-secret-file, hcaptcha-secret-file, bot-check-timeout, bot-check-action, "
        "bot-check-verify-url";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the last line (and after InheritUnset, for a form's own): the
    // check bot-check names needs its key or secret file. False with the line
    // of bot-check and the reason.
    static bool Finish(const BotCheckSettings& settings, int* line, std::string* reason);

    // Reads the key and secret files `settings` names, each like a password
    // file (ReadSecretFile); an ALTCHA key also needs kMinAltchaKeyBytes.
    // False with the setting's line and the reason (never a byte of a file).
    static bool LoadSecrets(BotCheckSettings* settings, int* line, std::string* reason);

  private:
    BotCheckSettings* m_settings;
};

// Reads a duration: digits and a unit, ms, s, m, h or d ("500ms", "30s",
// "5m", "1h", "5d"). False unless it has that shape and lies from `lowMs` to
// `highMs`; *ms then untouched.
bool ParseDuration(std::string_view text, int64_t lowMs, int64_t highMs, int64_t* ms);

// Whether a siteverify endpoint may be used: an https URL with a host, or an
// http URL whose host is a loopback address (127.0.0.0/8 or [::1]), no user
// or password in it. False with the reason for the operator.
bool CheckVerifyUrl(std::string_view url, std::string* reason);

}  // namespace larkpost
