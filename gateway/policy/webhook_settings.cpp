// Reading a form's webhook settings and decoding its whsec_ secret.
#include "gateway/policy/webhook_settings.h"

#include <string.h>

#include <cstdint>

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/secret_file.h"

namespace larkpost {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";

// Maps one base64 digit to its 6 bits: A is 0, a is 26, 0 is 52. Any other character gives -1,
// including =, so padding that the decoder has not stripped beforehand makes the text fail.
int Base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') {
        return ch - 'A';
    }
    if (ch >= 'a' && ch <= 'z') {
        return ch - 'a' + 26;
    }
    if (ch >= '0' && ch <= '9') {
        return ch - '0' + 52;
    }
    return ch == '+' ? 62 : ch == '/' ? 63 : -1;
}

}  // namespace

// Compares byte for byte: two spellings of one address that differ in case count as different
// webhooks.
bool WebhookSettings::Has(std::string_view url) const {
    for (const std::string& own : urls) {
        if (own == url) {
            return true;
        }
    }
    return false;
}

// Turns the text into key bytes in three steps: check the prefix and padded length, strip the
// padding, then shift 6 bits in per digit and take 8 out whenever they are there. The key is
// assigned only after every check has passed.
bool DecodeWebhookSecret(std::string_view text, Secret* key) {
    if (!text.starts_with(kSecretPrefix)) {
        return false;
    }
    std::string_view encoded = text.substr(kSecretPrefix.size());
    if (encoded.empty() || encoded.size() % 4 != 0) {
        return false;
    }
    // The right side is the padded length, so the loop stops two characters short of it: 44
    // characters may shrink to 42. A third = stays and is refused as a digit.
    while (encoded.size() + 2 > text.size() - kSecretPrefix.size() && encoded.ends_with('=')) {
        encoded.remove_suffix(1);  // two "=" at most
    }
    // Room for all of it at once, so that no copy of the key is left behind
    // in a buffer given up on the way.
    std::string bytes;
    bytes.reserve(encoded.size());
    uint32_t bits = 0;
    int count = 0;
    bool ok = true;
    for (const char ch : encoded) {
        const int value = Base64Value(ch);
        if (value < 0) {
            ok = false;
            break;
        }
        // Bits already written out drift up and fall off the top of the unsigned value, which is
        // harmless because only the low count bits are still pending. For Zg, 25 and 32 give 1632
        // with count 12; shifting by 4 yields byte 102, and the 4 bits left are zero.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // The bits the padding stands for are zero, so each key has one text.
    ok = ok && (bits & ((1u << count) - 1)) == 0 && bytes.size() >= kMinWebhookKeyBytes &&
         bytes.size() <= kMaxWebhookKeyBytes;
    if (ok) {
        *key = Secret(bytes);
    }
    // Runs for refused text too, since a partial decode may hold key bytes. explicit_bzero is used
    // because a plain memset on a buffer about to die may be optimized away.
    explicit_bzero(bytes.data(), bytes.size());
    return ok;
}

bool WebhookSettingsReader::Knows(std::string_view name) {
    return name == "webhook" || name == "webhook-secret-file" || name == "webhook-allow-http";
}

// The webhook name may repeat and appends to a list; the other two may be given once. The last
// block takes any name not matched before it, so Knows must have accepted the name. Rules that
// span several settings wait for Finish, as the lines may come in any order.
bool WebhookSettingsReader::Apply(int line, std::string_view name, std::string_view value,
                                  std::string* reason) {
    WebhookSettings& settings = *m_settings;
    if (name == "webhook") {
        // Checked first, so an overlong value is neither parsed nor quoted back in the reason.
        if (value.size() > kMaxWebhookUrlBytes) {
            *reason = "webhook is longer than " + std::to_string(kMaxWebhookUrlBytes) + " bytes";
            return false;
        }
        std::string why;
        if (!CheckVerifyUrl(value, &why)) {
            // This matches the wording of CheckVerifyUrl's reason; if that text changes, its own
            // reason is shown instead of this one.
            if (why.starts_with("is http to a host")) {
                why =
                    "is http to a host that is no loopback address: only https leaves this "
                    "machine";
            }
            *reason = "webhook " + Quoted(value) + " " + why;
            return false;
        }
        if (settings.Has(value)) {
            *reason = "webhook " + Quoted(value) + " is already set in this form";
            return false;
        }
        if (settings.urls.size() == kMaxWebhooksPerForm) {
            *reason = "more than " + std::to_string(kMaxWebhooksPerForm) + " webhooks in this form";
            return false;
        }
        // Both lists grow together, so urlLines[i] is the line of urls[i]; Finish relies on it to
        // point at the right line.
        settings.urls.emplace_back(value);
        settings.urlLines.push_back(line);
        return true;
    }
    if (name == "webhook-secret-file") {
        if (settings.secretFileLine != 0) {
            *reason = "webhook-secret-file is already set on line " +
                      std::to_string(settings.secretFileLine) + " in this form";
            return false;
        }
        // The empty test must come first, because front() on an empty view is undefined.
        if (value.empty() || value.front() != '/') {
            *reason = "webhook-secret-file wants an absolute path, not " + Quoted(value);
            return false;
        }
        settings.secretFile = std::string(value);
        settings.secretFileLine = line;
        return true;
    }
    if (settings.allowHttpLine != 0) {
        *reason = "webhook-allow-http is already set on line " +
                  std::to_string(settings.allowHttpLine) + " in this form";
        return false;
    }
    if (value != "loopback") {
        *reason = "webhook-allow-http takes only loopback, not " + Quoted(value);
        return false;
    }
    settings.allowHttpLoopback = true;
    settings.allowHttpLine = line;
    return true;
}

bool WebhookSettingsReader::Finish(const WebhookSettings& settings, int* line,
                                   std::string* reason) {
    // A form must have both webhooks and a secret file or neither. IsOn guarantees that urlLines
    // has a front element here.
    if (settings.IsOn() && settings.secretFile.empty()) {
        *line = settings.urlLines.front();
        *reason = "webhook needs webhook-secret-file: the secret its deliveries are signed with";
        return false;
    }
    if (!settings.IsOn() && !settings.secretFile.empty()) {
        *line = settings.secretFileLine;
        *reason = "webhook-secret-file without a webhook";
        return false;
    }
    for (size_t i = 0; i < settings.urls.size(); ++i) {
        if (!settings.allowHttpLoopback && !LowerCase(settings.urls[i]).starts_with("https://")) {
            *line = settings.urlLines[i];
            *reason = "webhook " + Quoted(settings.urls[i]) +
                      " is http: set webhook-allow-http = loopback to allow http to a loopback "
                      "address";
            return false;
        }
    }
    return true;
}

// Works on the file name that Apply stored, and a form without one succeeds with its key left as
// it was.
bool WebhookSettingsReader::LoadSecret(WebhookSettings* settings, int* line, std::string* reason) {
    if (settings->secretFile.empty()) {
        return true;
    }
    *line = settings->secretFileLine;
    Secret text;
    if (!ReadSecretFile("webhook-secret-file", settings->secretFile, kMaxWebhookSecretBytes, &text,
                        reason)) {
        return false;
    }
    // Decoding writes straight into the settings, which is fine on failure because the key is then
    // left untouched. The reason names the file and the expected format but not what was read.
    if (!DecodeWebhookSecret(text.View(), &settings->key)) {
        *reason = "webhook-secret-file " + settings->secretFile +
                  ": not a Standard Webhooks secret (whsec_ and " +
                  std::to_string(kMinWebhookKeyBytes) + " to " +
                  std::to_string(kMaxWebhookKeyBytes) +
                  " bytes in base64); make one with: echo \"whsec_$(openssl rand -base64 32)\"";
        return false;
    }
    return true;
}

}  // namespace larkpost
