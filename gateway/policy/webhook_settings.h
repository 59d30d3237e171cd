// A form's webhooks: the URLs its submissions are POSTed to once committed
// (`webhook`, repeatable), the file holding the `whsec_` secret they are
// signed with (`webhook-secret-file`), and whether http to a loopback host
// is allowed beside https (`webhook-allow-http = loopback`). Part of the
// immutable policy; read by any thread. The key is read once, into memory
// that is wiped, and never logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/policy/relay.h"

namespace larkpost {

constexpr size_t kMaxWebhooksPerForm = 8;  // each submission queues a row for each
constexpr size_t kMaxWebhookUrlBytes = 2048;
constexpr size_t kMaxWebhookSecretBytes = 1024;  // the secret file is one short line
// Standard Webhooks' bounds for the key a whsec_ secret encodes.
constexpr size_t kMinWebhookKeyBytes = 24;
constexpr size_t kMaxWebhookKeyBytes = 64;

struct WebhookSettings {
    std::vector<std::string> urls;  // as written, in order
    std::vector<int> urlLines;
    std::string secretFile;
    int secretFileLine = 0;
    bool allowHttpLoopback = false;
    int allowHttpLine = 0;
    Secret key;  // the bytes the secret encodes, once LoadSecret has read it

    bool IsOn() const { return !urls.empty(); }
    bool Has(std::string_view url) const;
};

// The settings above as the policy parser meets them in a form's section.
class WebhookSettingsReader {
  public:
    explicit WebhookSettingsReader(WebhookSettings* settings) : m_settings(settings) {}

    static bool Knows(std::string_view name);
    static constexpr const char* kNames = "webhook, webhook-secret-file, webhook-allow-http";

    // Applies `name = value` from line `line`; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason);

    // After the form's last line: webhooks need a secret file (and a secret
    // file webhooks), and an http URL needs webhook-allow-http = loopback.
    // False with the line at fault and the reason.
    static bool Finish(const WebhookSettings& settings, int* line, std::string* reason);

    // Reads the secret file like a password file (ReadSecretFile) and
    // decodes it (DecodeWebhookSecret). False with its line and the reason
    // (never a byte of the file).
    static bool LoadSecret(WebhookSettings* settings, int* line, std::string* reason);

  private:
    WebhookSettings* m_settings;
};

// The key a Standard Webhooks secret encodes: "whsec_" and the key in
// base64 (A-Z a-z 0-9 + /, padded with "="), kMinWebhookKeyBytes to
// kMaxWebhookKeyBytes of it. False for any other text; *key then untouched.
bool DecodeWebhookSecret(std::string_view text, Secret* key);

}  // namespace larkpost
