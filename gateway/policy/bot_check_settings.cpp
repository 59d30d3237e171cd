// The bot check's settings: read from their policy lines, the check each kind
// needs once every line is read, and its key or secret read from its file.
#include "gateway/policy/bot_check_settings.h"

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/client_address.h"
#include "gateway/policy/secret_file.h"

namespace larkpost {
namespace {

// Digit limits for ReadWholeNumber, which takes 18 at most. They bound the length of the text,
// leading zeros included; the value's own range is passed separately.
constexpr size_t kMaxDurationDigits = 9;
constexpr size_t kMaxSecondsDigits = 4;
constexpr size_t kMaxCostDigits = 6;
constexpr size_t kMaxPortDigits = 5;
constexpr int kMaxPort = 65535;

// Zero means not met yet. The line is recorded before the value is looked at, so it tells where a
// setting stands even if its value is then refused.
bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
    if (*seenLine != 0) {
        *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine);
        return false;
    }
    *seenLine = line;
    return true;
}

// Turnstile's shape of an action: letters, digits, "_" and "-".
bool IsActionName(std::string_view text) {
    if (text.empty() || text.size() > kMaxBotCheckActionBytes) {
        return false;
    }
    for (const char ch : text) {
        const bool letterOrDigit =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letterOrDigit && ch != '_' && ch != '-') {
            return false;
        }
    }
    return true;
}

// Judges the text as an address and resolves no names, so what ParseIpAddress does not read is not
// loopback.
bool IsLoopbackAddress(std::string_view host) {
    IpAddress address;
    if (!ParseIpAddress(host, &address)) {
        return false;
    }
    if (!address.v6) {
        return address.bytes[0] == 127;
    }
    // IPv6 has a single loopback address, ::1: fifteen zero bytes and a one.
    for (size_t i = 0; i < 15; ++i) {
        if (address.bytes[i] != 0) {
            return false;
        }
    }
    return address.bytes[15] == 1;
}

}  // namespace

// Reads a whole number with a unit into milliseconds, within lowMs and highMs inclusive. *ms is
// written only on success, so a caller's default survives a refused text.
bool ParseDuration(std::string_view text, int64_t lowMs, int64_t highMs, int64_t* ms) {
    struct Unit {
        std::string_view suffix;
        int64_t ms;
    };
    // "ms" before "m" and "s", which it ends with too.
    constexpr Unit kUnits[] = {
        {"ms", 1}, {"s", 1000}, {"m", 60 * 1000}, {"h", 3600 * 1000}, {"d", 24 * 3600 * 1000}};
    for (const Unit& unit : kUnits) {
        // Strictly longer than the suffix, so a unit without a number is no duration. The first
        // suffix that fits decides; no other unit is tried after it.
        if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
            int64_t count = 0;
            // Dividing the upper bound by the unit limits the count before it is multiplied, so
            // the product cannot pass highMs or overflow. With 100 to 60000 ms, "90s" is refused
            // since 60000 / 1000 allows 60 at most, and "1h" since the division gives 0. The lower
            // bound is tested on the product, which is how "0s" fails.
            if (!ReadWholeNumber(text.substr(0, text.size() - unit.suffix.size()),
                                 kMaxDurationDigits, 0, highMs / unit.ms, &count) ||
                count * unit.ms < lowMs) {
                return false;
            }
            *ms = count * unit.ms;
            return true;
        }
    }
    return false;
}

// The reason is the tail of a sentence: Apply puts the setting's name and the quoted URL in front
// of it.
bool CheckVerifyUrl(std::string_view url, std::string* reason) {
    const std::string lower = LowerCase(url.substr(0, 8));
    const bool https = lower.starts_with("https://");
    if (!https && !lower.starts_with("http://")) {
        *reason = "wants an https URL (or http to a loopback address)";
        return false;
    }
    if (url.size() > kMaxVerifyUrlBytes) {
        *reason = "is longer than " + std::to_string(kMaxVerifyUrlBytes) + " bytes";
        return false;
    }
    std::string_view rest = url.substr(https ? 8 : 7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) {
        *reason = "must not carry a user or password";
        return false;
    }
    std::string_view host;
    std::string_view port;
    // An IPv6 address holds colons itself, so the port can only be looked for behind the bracket:
    // "[::1]:8443" gives the host "::1" and the port ":8443".
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        // Without a closing bracket the host is left empty, and the test below refuses it.
        host = authority.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || !IsIPv6Address(host)) {
            *reason = "has no host";
            return false;
        }
        port = authority.substr(close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
        // The port keeps its colon here, so an empty text means that none was given.
        port = authority.substr(host.size());
        if (!IsHostName(host)) {
            *reason = "has no host";
            return false;
        }
    }
    int64_t number = 0;
    // The colon is tested for the bracketed form, where any text can follow the "]", as in
    // "[::1]x".
    if (!port.empty() && (port.front() != ':' ||
                          !ReadWholeNumber(port.substr(1), kMaxPortDigits, 1, kMaxPort, &number))) {
        *reason = "has a port that is no number from 1 to 65535";
        return false;
    }
    // A dotted IPv4 address has passed as a host name above and is told from a real name only
    // here. With https any host will do.
    if (!https && !IsLoopbackAddress(host)) {
        *reason = "is http to a host that is no loopback address; the secret goes in clear there";
        return false;
    }
    return true;
}

// Goes by the recorded lines, not the values, so a setting written with its default value still
// counts as set. A new setting needs its line added here and in InheritUnset.
bool BotCheckSettings::IsEmpty() const {
    return m_kindLine == 0 && m_altchaKeyFileLine == 0 && m_altchaExpiresLine == 0 &&
           m_altchaCostLine == 0 && m_altchaMinSecondsLine == 0 && m_turnstileSecretFileLine == 0 &&
           m_hcaptchaSecretFileLine == 0 && m_timeoutLine == 0 && m_actionLine == 0 &&
           m_verifyUrlLine == 0;
}

// Fills in setting by setting what this section left out, so a form may choose its own kind and
// still use the outer key file. Secrets already loaded in outer are not taken over, only their
// paths, so LoadSecrets has to run on the merged settings.
void BotCheckSettings::InheritUnset(const BotCheckSettings& outer) {
    const auto take = [](int* line, int outerLine, auto* value, const auto& outerValue) {
        if (*line == 0 && outerLine != 0) {
            *line = outerLine;
            *value = outerValue;
        }
    };
    take(&m_kindLine, outer.m_kindLine, &m_kind, outer.m_kind);
    take(&m_altchaKeyFileLine, outer.m_altchaKeyFileLine, &m_altchaKeyFile, outer.m_altchaKeyFile);
    take(&m_altchaExpiresLine, outer.m_altchaExpiresLine, &m_altchaExpiresMs,
         outer.m_altchaExpiresMs);
    take(&m_altchaCostLine, outer.m_altchaCostLine, &m_altchaCost, outer.m_altchaCost);
    take(&m_altchaMinSecondsLine, outer.m_altchaMinSecondsLine, &m_altchaMinSeconds,
         outer.m_altchaMinSeconds);
    take(&m_turnstileSecretFileLine, outer.m_turnstileSecretFileLine, &m_turnstileSecretFile,
         outer.m_turnstileSecretFile);
    take(&m_hcaptchaSecretFileLine, outer.m_hcaptchaSecretFileLine, &m_hcaptchaSecretFile,
         outer.m_hcaptchaSecretFile);
    take(&m_timeoutLine, outer.m_timeoutLine, &m_timeoutMs, outer.m_timeoutMs);
    take(&m_actionLine, outer.m_actionLine, &m_action, outer.m_action);
    take(&m_verifyUrlLine, outer.m_verifyUrlLine, &m_verifyUrl, outer.m_verifyUrl);
}

// Must agree with Apply, which takes every name it does not compare for bot-check-verify-url.
bool BotCheckSettingsReader::Knows(std::string_view name) {
    return name == "bot-check" || name == "altcha-key-file" || name == "altcha-expires" ||
           name == "altcha-cost" || name == "altcha-min-seconds" ||
           name == "turnstile-secret-file" || name == "hcaptcha-secret-file" ||
           name == "bot-check-timeout" || name == "bot-check-action" ||
           name == "bot-check-verify-url";
}

// Stores one setting. When the value is refused, the stored one stays as it was, though the
// setting's line is already recorded.
bool BotCheckSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                   std::string* reason) {
    BotCheckSettings& s = *m_settings;
    if (name == "bot-check") {
        if (!Once(&s.m_kindLine, line, name, reason)) {
            return false;
        }
        if (value == "altcha") {
            s.m_kind = BotCheckKind::Altcha;
        } else if (value == "turnstile") {
            s.m_kind = BotCheckKind::Turnstile;
        } else if (value == "hcaptcha") {
            s.m_kind = BotCheckKind::Hcaptcha;
        } else {
            *reason = "bot-check wants altcha, turnstile or hcaptcha, not " + Quoted(value);
            return false;
        }
        return true;
    }
    if (name == "altcha-key-file" || name == "turnstile-secret-file" ||
        name == "hcaptcha-secret-file") {
        // Both choices, of the line and of the path, must pick the same setting; a new file
        // setting has to be added to each and to the condition above.
        int* seen = name == "altcha-key-file"         ? &s.m_altchaKeyFileLine
                    : name == "turnstile-secret-file" ? &s.m_turnstileSecretFileLine
                                                      : &s.m_hcaptchaSecretFileLine;
        std::string* path = name == "altcha-key-file"         ? &s.m_altchaKeyFile
                            : name == "turnstile-secret-file" ? &s.m_turnstileSecretFile
                                                              : &s.m_hcaptchaSecretFile;
        if (!Once(seen, line, name, reason)) {
            return false;
        }
        if (value.front() != '/') {
            *reason = std::string(name) + " wants an absolute path, not " + Quoted(value);
            return false;
        }
        *path = std::string(value);
        return true;
    }
    if (name == "altcha-expires" || name == "bot-check-timeout") {
        const bool expires = name == "altcha-expires";
        if (!Once(expires ? &s.m_altchaExpiresLine : &s.m_timeoutLine, line, name, reason)) {
            return false;
        }
        // The message below spells these bounds out by hand, so a change of the constants has to
        // be carried over there.
        const int64_t low = expires ? 1000 : kMinBotCheckTimeoutMs;
        const int64_t high = expires ? kMaxAltchaExpiresMs : kMaxBotCheckTimeoutMs;
        if (!ParseDuration(value, low, high, expires ? &s.m_altchaExpiresMs : &s.m_timeoutMs)) {
            *reason = std::string(name) + " wants a duration (500ms, 30s, 5m, 1h, 5d) from " +
                      (expires ? "1s to 1d" : "100ms to 60s") + ", not " + Quoted(value);
            return false;
        }
        return true;
    }
    if (name == "altcha-cost" || name == "altcha-min-seconds") {
        const bool cost = name == "altcha-cost";
        if (!Once(cost ? &s.m_altchaCostLine : &s.m_altchaMinSecondsLine, line, name, reason)) {
            return false;
        }
        // Read as 64 bits because ReadWholeNumber writes that type; with six digits at most, the
        // cast to int below loses nothing.
        int64_t number = 0;
        if (!ReadWholeNumber(value, cost ? kMaxCostDigits : kMaxSecondsDigits, cost ? 1 : 0,
                             cost ? kMaxAltchaCost : kMaxAltchaMinSeconds, &number)) {
            *reason = std::string(name) + " wants a whole number from " + (cost ? "1" : "0") +
                      " to " + std::to_string(cost ? kMaxAltchaCost : kMaxAltchaMinSeconds) +
                      ", not " + Quoted(value);
            return false;
        }
        (cost ? s.m_altchaCost : s.m_altchaMinSeconds) = static_cast<int>(number);
        return true;
    }
    if (name == "bot-check-action") {
        if (!Once(&s.m_actionLine, line, name, reason)) {
            return false;
        }
        // An empty action is refused here too, so an empty m_action means that the setting was not
        // given.
        if (!IsActionName(value)) {
            *reason = "bot-check-action wants up to " + std::to_string(kMaxBotCheckActionBytes) +
                      " letters, digits, _ or -, not " + Quoted(value);
            return false;
        }
        s.m_action = std::string(value);
        return true;
    }
    // What is left is bot-check-verify-url, provided the caller asked Knows first.
    if (!Once(&s.m_verifyUrlLine, line, name, reason)) {
        return false;
    }
    std::string why;
    if (!CheckVerifyUrl(value, &why)) {
        *reason = "bot-check-verify-url " + Quoted(value) + " " + why;
        return false;
    }
    s.m_verifyUrl = std::string(value);
    return true;
}

// Checks that the chosen kind has its key or secret file. It belongs after InheritUnset, because
// the file may be set only in the outer section. *line and *reason are written only on failure.
bool BotCheckSettingsReader::Finish(const BotCheckSettings& settings, int* line,
                                    std::string* reason) {
    const char* missing = nullptr;
    // Only the chosen kind's file is asked for; a file set for another kind is no fault, and
    // without a kind nothing is missing. The line reported is that of bot-check, as the absent
    // setting has none.
    if (settings.m_kind == BotCheckKind::Altcha && settings.m_altchaKeyFile.empty()) {
        missing = "bot-check = altcha needs altcha-key-file, the key that signs its challenges";
    } else if (settings.m_kind == BotCheckKind::Turnstile &&
               settings.m_turnstileSecretFile.empty()) {
        missing = "bot-check = turnstile needs turnstile-secret-file, the site's secret key";
    } else if (settings.m_kind == BotCheckKind::Hcaptcha && settings.m_hcaptchaSecretFile.empty()) {
        missing = "bot-check = hcaptcha needs hcaptcha-secret-file, the account's secret key";
    }
    if (missing == nullptr) {
        return true;
    }
    *line = settings.m_kindLine;
    *reason = missing;
    return false;
}

// Reads the file of every path that is set, whichever kind is chosen, so an unreadable file of an
// unused kind fails as well. The first fault ends the loop, and secrets read before it stay
// loaded. *line is written even when all goes well.
bool BotCheckSettingsReader::LoadSecrets(BotCheckSettings* settings, int* line,
                                         std::string* reason) {
    // One row for each secret. path refers into *settings and secret points there, so the rows are
    // good only while the settings stay in place, here for the length of this call.
    struct File {
        const char* setting;
        const std::string& path;
        int fileLine;
        Secret* secret;
    };
    const File files[] = {
        {"altcha-key-file", settings->m_altchaKeyFile, settings->m_altchaKeyFileLine,
         &settings->m_altchaKey},
        {"turnstile-secret-file", settings->m_turnstileSecretFile,
         settings->m_turnstileSecretFileLine, &settings->m_turnstileSecret},
        {"hcaptcha-secret-file", settings->m_hcaptchaSecretFile, settings->m_hcaptchaSecretFileLine,
         &settings->m_hcaptchaSecret},
    };
    for (const File& file : files) {
        if (file.path.empty()) {
            continue;
        }
        *line = file.fileLine;
        if (!ReadSecretFile(file.setting, file.path, kMaxBotCheckSecretBytes, file.secret,
                            reason)) {
            return false;
        }
        // The row is recognised by where its secret is stored. Only this key has a minimum length,
        // because the operator makes it up to sign challenges, while the other two are issued by
        // their services. A key that is too short is cleared before returning, so that the
        // settings never keep one that was refused.
        if (file.secret == &settings->m_altchaKey &&
            file.secret->View().size() < kMinAltchaKeyBytes) {
            *file.secret = Secret();
            *reason = std::string(file.setting) + " " + file.path + ": shorter than " +
                      std::to_string(kMinAltchaKeyBytes) +
                      " bytes; make one with: openssl rand -hex 32";
            return false;
        }
    }
    return true;
}

}  // namespace larkpost
