// The self-hosted bot check: challenges of the ALTCHA proof of work in the
// format the `altcha` widget (3.x) solves by default, and the verification
// of the `altcha` field a solved one is posted in. Owns its signing key
// (wiped when it goes); marks each accepted challenge in a spent set it is
// given. Immutable after construction: any number of threads issue and verify
// at once, the spent set being thread-safe.
//
// A challenge, as JSON with its keys sorted (altcha-lib's v2 form):
//   {"parameters":{"algorithm":"PBKDF2/SHA-256","cost":C,
//     "data":{"form":"NAME","issued":MS},"expiresAt":S,"keyLength":32,
//     "keyPrefix":HEX32,"nonce":HEX32,"salt":HEX32},"signature":HEX64}
// signature: HMAC-SHA256 under the key of the parameters' JSON text as shown.
// The widget looks for the counter N whose PBKDF2-HMAC-SHA256 key (password
// nonce bytes and N in 4 big-endian bytes, the salt's bytes, C rounds, 32
// bytes) starts with keyPrefix, and posts base64 of
//   {"challenge":{"parameters":{...},"signature":...},
//    "solution":{"counter":N,"derivedKey":HEX64,"time":T}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/bot_check/bot_check_result.h"
#include "gateway/bot_check/spent_challenges.h"

namespace larkpost {

constexpr const char* kAltchaAlgorithm = "PBKDF2/SHA-256";
constexpr const char* kAltchaField = "altcha";  // the widget's form field
constexpr size_t kAltchaKeyLength = 32;         // bytes of the derived key
constexpr size_t kMaxAltchaFieldBytes = 4096;   // a solved challenge is some 600 bytes
constexpr size_t kMaxAltchaFormNameBytes = 64;
constexpr int kMaxAltchaChallengeCost = 100000;  // one verification derives one key of it
// The counter a challenge hides is drawn from this range: the widget tries
// about half of it on average, each try `cost` PBKDF2 rounds.
constexpr uint32_t kDefaultAltchaMinCounter = 500;
constexpr uint32_t kDefaultAltchaMaxCounter = 5000;

struct AltchaOptions {
    int64_t expiresMs = 10 * 60 * 1000;  // altcha-expires
    int cost = 1000;                     // altcha-cost: PBKDF2 rounds for each try
    int64_t minElapsedMs = 2000;         // altcha-min-seconds, in milliseconds
    uint32_t minCounter = kDefaultAltchaMinCounter;
    uint32_t maxCounter = kDefaultAltchaMaxCounter;
};

class AltchaChallenges {
  public:
    // `key` signs and checks the challenges (copied); `spent` must outlive
    // this object. `options` as given: their bounds are the settings' to keep.
    AltchaChallenges(std::string_view key, const AltchaOptions& options, SpentChallenges* spent);
    AltchaChallenges(const AltchaChallenges&) = delete;
    AltchaChallenges& operator=(const AltchaChallenges&) = delete;
    ~AltchaChallenges();

    // A fresh challenge for the form `form` ("" for none: a form's name is
    // letters, digits, ".", "_" and "-", up to kMaxAltchaFormNameBytes),
    // issued at `nowMs` (milliseconds since the epoch). True with *json; false
    // with *reason when `form` is no such name, the spent set is full (the
    // solution would be refused) or no random bytes could be had.
    bool Issue(std::string_view form, int64_t nowMs, std::string* json, std::string* reason) const;

    // Verifies the posted `altcha` field (untrusted, any bytes) for `form` at
    // `nowMs`: the signature first (constant time), then the expiry, the time
    // since issue, the form, the work; then the challenge is marked spent.
    // Failed for the visitor's faults (and a replay), VerifierError when the
    // spent set is full.
    BotCheckResult Verify(std::string_view field, std::string_view form, int64_t nowMs) const;

  private:
    std::vector<unsigned char> m_key;  // wiped in the destructor
    AltchaOptions m_options;
    SpentChallenges* m_spent;
};

}  // namespace larkpost
