// ALTCHA challenges: issued with OpenSSL's randomness, PBKDF2 and HMAC, and a
// posted solution read strictly (only the parameters issued here, in their
// types), so that their JSON text is rebuilt byte for byte as it was signed.
#include "gateway/bot_check/altcha_challenges.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>

namespace larkpost {
namespace {

using Json = nlohmann::json;

// Runs a proof-of-work check that keeps no record of the challenges it issues. Issue picks a
// counter, derives a key from it, and sends out the first half of that key with the other
// parameters under an HMAC, but not the counter. Verify rebuilds the signed text from the posted
// values, compares signatures, and repeats one derivation for the posted counter. The shared state
// is the set of spent nonces, which Verify marks last. ParametersText serves both sides, so
// changing its output makes challenges already handed out fail.
constexpr size_t kRandomBytes = 16;         // of the nonce and of the salt
// Compared with the length of the hex text, so it counts digits: 128 digits are 64 raw bytes. The
// nonces and salts issued here have 32 digits.
constexpr size_t kMaxHexBytes = 128;        // a nonce or salt posted back
constexpr size_t kSignatureHexLength = 64;  // HMAC-SHA256 as hex

// Digits must stay lower case: IsHex takes no others, and the signature and the derived key are
// compared as text.
std::string Hex(const unsigned char* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// Lower-case hex of an even length from 2 to `maxLength`, as altcha-lib writes it.
bool IsHex(const Json& value, size_t maxLength) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& text = value.get_ref<const std::string&>();
    // The even length matters to FromHex, which reads digits in pairs and would drop a last single
    // one.
    if (text.empty() || text.size() % 2 != 0 || text.size() > maxLength) {
        return false;
    }
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Call it only with text that IsHex has passed, as std::stoi throws on a pair that doesn't start
// with a hex digit. "0af0" gives the bytes 0x0A and 0xF0.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    }
    return out;
}

// Limits names to characters that JSON writes unescaped, which lets ParametersText paste them in
// as they are. An empty name passes.
bool IsFormName(std::string_view name) {
    if (name.size() > kMaxAltchaFormNameBytes) {
        return false;
    }
    for (const char ch : name) {
        const bool letterOrDigit =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!letterOrDigit && ch != '.' && ch != '_' && ch != '-') {
            return false;
        }
    }
    return true;
}

// A whole number from `low` to `high` in JSON (no fraction, no exponent).
bool IsWholeNumber(const Json& value, int64_t low, int64_t high, int64_t* number) {
    // The parser holds 1.0 and 1e3 as floating point, and integers too big for 64 bits as well, so
    // these are refused here.
    if (!value.is_number_integer()) {
        return false;
    }
    if (value.is_number_unsigned()) {
        // Compared before the cast, because a value above INT64_MAX would turn negative. `high`
        // must not be negative itself, or its own cast would make it huge.
        const uint64_t unsignedValue = value.get<uint64_t>();
        if (unsignedValue > static_cast<uint64_t>(high)) {
            return false;
        }
        *number = static_cast<int64_t>(unsignedValue);
    } else {
        *number = value.get<int64_t>();
    }
    return *number >= low && *number <= high;
}

// Standard base64 with its padding, as the widget's btoa writes it.
bool DecodeBase64(std::string_view text, std::string* out) {
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    // Takes off at most two "="; a third stays in the text and fails in the loop below. The text
    // has at least four characters here, so the index stays inside it.
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    text.remove_suffix(padding);
    out->clear();
    uint32_t bits = 0;
    int count = 0;
    for (const char ch : text) {
        uint32_t value = 0;
        if (ch >= 'A' && ch <= 'Z') {
            value = static_cast<uint32_t>(ch - 'A');
        } else if (ch >= 'a' && ch <= 'z') {
            value = static_cast<uint32_t>(ch - 'a' + 26);
        } else if (ch >= '0' && ch <= '9') {
            value = static_cast<uint32_t>(ch - '0' + 52);
        } else if (ch == '+' || ch == '/') {
            value = ch == '+' ? 62 : 63;
        } else {
            return false;  // "=" inside, or no base64 at all
        }
        bits = (bits << 6) | value;
        // Four characters of 6 bits fill 24 bits, which is three bytes. Clearing `bits` after each
        // group keeps the first shift within one byte.
        if (++count == 4) {
            out->push_back(static_cast<char>(bits >> 16));
            out->push_back(static_cast<char>((bits >> 8) & 0xFF));
            out->push_back(static_cast<char>(bits & 0xFF));
            bits = 0;
            count = 0;
        }
    }
    // Two characters left over hold 12 bits, of which the top 8 count: "TQ==" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 = 77, "M". Three hold 18 bits and give two bytes. One can't be left
    // over, as the length was a multiple of four and at most two were removed.
    if (count == 2) {
        out->push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        out->push_back(static_cast<char>(bits >> 10));
        out->push_back(static_cast<char>((bits >> 2) & 0xFF));
    }
    return true;
}

// The parameters' JSON text as altcha-lib signs it: keys sorted, no blanks.
// Every value here is a number, lower-case hex or a form name, none of which
// JSON escapes.
std::string ParametersText(int64_t cost, std::string_view form, int64_t issuedMs, int64_t expiresAt,
                           const std::string& keyPrefix, const std::string& nonce,
                           const std::string& salt) {
    // The signature covers these exact bytes, so key order, spacing and number format must not
    // vary. `issued` is in milliseconds but `expiresAt` is in seconds.
    return std::string("{\"algorithm\":\"") + kAltchaAlgorithm +
           "\",\"cost\":" + std::to_string(cost) + ",\"data\":{\"form\":\"" + std::string(form) +
           "\",\"issued\":" + std::to_string(issuedMs) +
           "},\"expiresAt\":" + std::to_string(expiresAt) +
           ",\"keyLength\":" + std::to_string(kAltchaKeyLength) + ",\"keyPrefix\":\"" + keyPrefix +
           "\",\"nonce\":\"" + nonce + "\",\"salt\":\"" + salt + "\"}";
}

// The key a counter derives: PBKDF2-HMAC-SHA256 of the nonce and the counter
// in four big-endian bytes, with the salt.
bool DeriveKey(const std::vector<unsigned char>& nonce, const std::vector<unsigned char>& salt,
               int64_t cost, uint32_t counter, std::array<unsigned char, kAltchaKeyLength>* key) {
    std::vector<unsigned char> password(nonce);
    // Counter 258 (0x00000102) appends the bytes 00 00 01 02. The solver must use the same order
    // to reach the same key.
    for (int shift = 24; shift >= 0; shift -= 8) {
        password.push_back(static_cast<unsigned char>(counter >> shift));
    }
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                             static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), static_cast<int>(cost), EVP_sha256(),
                             static_cast<int>(key->size()), key->data()) == 1;
}

// An empty result means that HMAC failed. Both callers must check for it before they use the
// signature.
std::string Sign(const std::vector<unsigned char>& key, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
             &size) == nullptr) {
        return {};
    }
    return Hex(mac, size);
}

}  // namespace

// `spent` must not be null: Issue and Verify use it unchecked.
AltchaChallenges::AltchaChallenges(std::string_view key, const AltchaOptions& options,
                                   SpentChallenges* spent)
    : m_key(key.begin(), key.end()), m_options(options), m_spent(spent) {}

AltchaChallenges::~AltchaChallenges() {
    // A plain memset of memory about to be freed may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

bool AltchaChallenges::Issue(std::string_view form, int64_t nowMs, std::string* json,
                             std::string* reason) const {
    if (!IsFormName(form)) {
        *reason = "a challenge cannot name that form";
        return false;
    }
    // Asked first, so that a visitor isn't set to work on a solution that Verify would then have
    // to refuse for lack of room.
    if (!m_spent->HasRoom(nowMs)) {
        *reason = "the set of spent challenges is full";
        return false;
    }
    // One draw serves three uses: 16 bytes of nonce, 16 of salt and 4 for picking the counter.
    unsigned char random[2 * kRandomBytes + 4];
    if (RAND_bytes(random, sizeof random) != 1) {
        *reason = "no random bytes for a challenge";
        return false;
    }
    const std::vector<unsigned char> nonce(random, random + kRandomBytes);
    const std::vector<unsigned char> salt(random + kRandomBytes, random + 2 * kRandomBytes);
    uint32_t draw = 0;
    for (size_t i = 2 * kRandomBytes; i < sizeof random; ++i) {
        draw = (draw << 8) | random[i];
    }
    // In 64 bits the + 1 can't wrap to zero even for the full 32-bit range. With counters from
    // 5000 to 10000 the span is 5001, and a draw of 12345 gives 5000 + 2343 = 7343. maxCounter
    // must not be below minCounter.
    const uint64_t span = uint64_t{m_options.maxCounter} - m_options.minCounter + 1;
    const auto counter = static_cast<uint32_t>(m_options.minCounter + draw % span);
    std::array<unsigned char, kAltchaKeyLength> derived{};
    if (!DeriveKey(nonce, salt, m_options.cost, counter, &derived)) {
        *reason = "PBKDF2 failed";
        return false;
    }
    // Only half of the derived key goes out as the prefix, so the solver has to try counters until
    // one matches it. The expiry is rounded down to whole seconds: nowMs 1000900 plus 60000 gives
    // 1060, up to 999 ms early.
    const std::string parameters =
        ParametersText(m_options.cost, form, nowMs, (nowMs + m_options.expiresMs) / 1000,
                       Hex(derived.data(), kAltchaKeyLength / 2), Hex(nonce.data(), nonce.size()),
                       Hex(salt.data(), salt.size()));
    const std::string signature = Sign(m_key, parameters);
    if (signature.empty()) {
        *reason = "HMAC failed";
        return false;
    }
    *json = "{\"parameters\":" + parameters + ",\"signature\":\"" + signature + "\"}";
    return true;
}

// Checks run from cheap to costly: size before decoding, shape before the signature, and the
// signature before PBKDF2, so that only a challenge signed with this key costs a derivation.
// Failed means the submission is at fault, VerifierError that the check itself could not be
// carried out.
BotCheckResult AltchaChallenges::Verify(std::string_view field, std::string_view form,
                                        int64_t nowMs) const {
    if (field.empty()) {
        return BotCheckResult::Failed("no altcha field");
    }
    if (field.size() > kMaxAltchaFieldBytes) {
        return BotCheckResult::Failed("altcha field longer than " +
                                      std::to_string(kMaxAltchaFieldBytes) + " bytes");
    }
    std::string text;
    if (!DecodeBase64(field, &text)) {
        return BotCheckResult::Failed("altcha field is not base64");
    }
    // With exceptions turned off, malformed text comes back as a discarded value, which is tested
    // next.
    const Json payload = Json::parse(text, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        return BotCheckResult::Failed("altcha field is not a JSON object");
    }
    const auto challenge = payload.find("challenge");
    const auto solution = payload.find("solution");
    if (challenge == payload.end() || !challenge->is_object() || solution == payload.end() ||
        !solution->is_object()) {
        return BotCheckResult::Failed("altcha field has no challenge and solution");
    }
    const auto parameters = challenge->find("parameters");
    const auto signature = challenge->find("signature");
    if (parameters == challenge->end() || !parameters->is_object() ||
        signature == challenge->end() || !signature->is_string()) {
        return BotCheckResult::Failed("altcha challenge has no parameters and signature");
    }
    // Exactly the parameters issued here, each in its type.
    const Json& p = *parameters;
    static constexpr std::string_view kKeys[] = {"algorithm", "cost",      "data",  "expiresAt",
                                                 "keyLength", "keyPrefix", "nonce", "salt"};
    // Eight members, with all eight names present, leaves no room for an extra one. An extra
    // member would be missing from the rebuilt text and so go unsigned.
    bool shaped = p.size() == std::size(kKeys);
    for (const std::string_view key : kKeys) {
        shaped = shaped && p.contains(key);
    }
    int64_t cost = 0;
    int64_t expiresAt = 0;
    int64_t keyLength = 0;
    int64_t issuedMs = 0;
    // The order of the && matters: reading a missing key of a const Json is undefined, so the keys
    // are known to be there first. The cap on expiresAt keeps the later multiplication by 1000
    // from overflowing.
    shaped = shaped && p["algorithm"] == kAltchaAlgorithm &&
             IsWholeNumber(p["cost"], 1, kMaxAltchaChallengeCost, &cost) &&
             IsWholeNumber(p["expiresAt"], 0, INT64_MAX / 1000, &expiresAt) &&
             IsWholeNumber(p["keyLength"], kAltchaKeyLength, kAltchaKeyLength, &keyLength) &&
             IsHex(p["keyPrefix"], 2 * kAltchaKeyLength) && IsHex(p["nonce"], kMaxHexBytes) &&
             IsHex(p["salt"], kMaxHexBytes);
    const Json* data = shaped ? &p["data"] : nullptr;
    shaped =
        shaped && data->is_object() && data->size() == 2 && data->contains("form") &&
        (*data)["form"].is_string() && IsFormName((*data)["form"].get_ref<const std::string&>()) &&
        data->contains("issued") && IsWholeNumber((*data)["issued"], 0, INT64_MAX / 2, &issuedMs);
    if (!shaped) {
        return BotCheckResult::Failed("altcha challenge's parameters are not ours");
    }
    const std::string& issuedForm = (*data)["form"].get_ref<const std::string&>();
    const std::string& keyPrefix = p["keyPrefix"].get_ref<const std::string&>();
    const std::string& nonce = p["nonce"].get_ref<const std::string&>();
    const std::string& salt = p["salt"].get_ref<const std::string&>();
    // Signing the rebuilt text rather than the posted one means that a client may reorder the keys
    // or add blanks and still match.
    const std::string expected =
        Sign(m_key, ParametersText(cost, issuedForm, issuedMs, expiresAt, keyPrefix, nonce, salt));
    const std::string& posted = signature->get_ref<const std::string&>();
    // The fixed length also catches a failed Sign, whose empty result would otherwise equal an
    // empty posted signature. Sizes must agree before CRYPTO_memcmp, which reads the same number
    // of bytes from both sides, in a time that doesn't show where they differ.
    if (expected.size() != kSignatureHexLength || posted.size() != expected.size() ||
        CRYPTO_memcmp(posted.data(), expected.data(), expected.size()) != 0) {
        return BotCheckResult::Failed("altcha signature does not match");
    }
    // The expiry moment itself still passes: with expiresAt 1060, nowMs 1060000 is accepted and
    // 1060001 is not.
    if (expiresAt * 1000 < nowMs) {
        return BotCheckResult::Failed("altcha challenge expired");
    }
    if (nowMs - issuedMs < m_options.minElapsedMs) {
        return BotCheckResult::Failed("altcha solved " + std::to_string(nowMs - issuedMs) +
                                      " ms after its challenge, sooner than a person could");
    }
    // Keeps a challenge solved for one form from being spent on another.
    if (issuedForm != form) {
        return BotCheckResult::Failed("altcha challenge is for another form");
    }
    int64_t counter = 0;
    const auto counterValue = solution->find("counter");
    const auto derivedValue = solution->find("derivedKey");
    // The upper bound makes the later cast to 32 bits lossless, and the exact key length is what
    // the comparison below reads.
    if (counterValue == solution->end() || !IsWholeNumber(*counterValue, 0, UINT32_MAX, &counter) ||
        derivedValue == solution->end() || !IsHex(*derivedValue, 2 * kAltchaKeyLength) ||
        derivedValue->get_ref<const std::string&>().size() != 2 * kAltchaKeyLength) {
        return BotCheckResult::Failed("altcha solution has no counter and key");
    }
    std::array<unsigned char, kAltchaKeyLength> derived{};
    // Uses the signed cost, not the current option, so a challenge issued under another setting
    // can still be solved.
    if (!DeriveKey(FromHex(nonce), FromHex(salt), cost, static_cast<uint32_t>(counter), &derived)) {
        return BotCheckResult::VerifierError("PBKDF2 failed");
    }
    const std::string derivedHex = Hex(derived.data(), derived.size());
    const std::string& postedKey = derivedValue->get_ref<const std::string&>();
    // Both tests are needed: the first shows that the posted key belongs to the counter, which
    // holds for any counter, and the second that this counter is one the challenge asked for.
    if (CRYPTO_memcmp(derivedHex.data(), postedKey.data(), derivedHex.size()) != 0 ||
        derivedHex.compare(0, keyPrefix.size(), keyPrefix) != 0) {
        return BotCheckResult::Failed("altcha solution does not solve its challenge");
    }
    // Marked only after every other check, so a wrong solution doesn't use the challenge up. The
    // expiry goes along because after it the check above refuses the nonce anyway.
    switch (m_spent->MarkSpent(nonce, expiresAt * 1000, nowMs)) {
        case SpentMark::Marked:
            return BotCheckResult::Passed();
        case SpentMark::AlreadySpent:
            return BotCheckResult::Failed("altcha challenge already used");
        case SpentMark::Full:
            break;
    }
    // Without room to record the nonce a second use could not be noticed, so the solution is
    // refused although it is right.
    return BotCheckResult::VerifierError("the set of used altcha challenges is full");
}

}  // namespace larkpost
