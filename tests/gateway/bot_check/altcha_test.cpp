// ALTCHA challenges issued, solved by a solver of the test's own (the widget's
// search, written again), and verified: what passes once, every tampering
// and time row, malformed fields, the spent set's bound, and many threads
// sharing one spent set.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "gateway/bot_check/altcha_challenges.h"

namespace larkpost {
namespace {

using Json = nlohmann::json;

constexpr const char* kKey = "a key of the test's own, 32 bytes";
// A whole second, so the expiry, which goes out in seconds, loses nothing when divided:
// (1'700'000'000'000 + 60'000) / 1000 is exactly 1'700'000'060.
constexpr int64_t kIssuedMs = 1'700'000'000'000;  // a fixed clock: no waiting
constexpr int64_t kExpiresMs = 60'000;
constexpr int64_t kMinElapsedMs = 2000;

// The tests find counters by trying them in turn, so a cost of 2 iterations and counters of at
// most 40 keep a search to a few dozen short derivations. The two times bound the posts that pass:
// from 2000 to 60000 ms after issue, both ends included.
AltchaOptions SmallOptions() {
    AltchaOptions options;
    options.expiresMs = kExpiresMs;
    options.cost = 2;
    options.minElapsedMs = kMinElapsedMs;
    options.minCounter = 0;
    options.maxCounter = 40;
    return options;
}

// Takes the digits in pairs and drops an odd one at the end. std::stoi throws on a pair such as
// "zz", so text that is not hex stops the test.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
    // string.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits. Solve compares them as text with keyPrefix, where "AB" and "ab" would
// differ.
std::string ToHex(const unsigned char* bytes, size_t size) {
    std::string out;
    // Two digits and the zero byte that snprintf writes after them.
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

std::string Base64(const std::string& text) {
    // Four characters for every three bytes begun, and one more for the zero byte EVP_EncodeBlock
    // adds. The 11 bytes of "challenge=1" need 4 * 4 + 1 = 17; the call returns 16, and the resize
    // below cuts the zero byte off.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(size));
    return out;
}

// The widget's search: counters from 0 until the derived key starts with
// keyPrefix. The solved payload as JSON, before base64.
Json Solve(const std::string& challengeJson) {
    const Json challenge = Json::parse(challengeJson);
    const Json& p = challenge["parameters"];
    const auto nonce = FromHex(p["nonce"].get<std::string>());
    const auto salt = FromHex(p["salt"].get<std::string>());
    const std::string prefix = p["keyPrefix"].get<std::string>();
    // The limit lies far above SmallOptions' 40, so it is reached only when the derivation here
    // and the issuer's disagree. The result is then a null JSON value and the test fails instead
    // of running on.
    for (uint32_t counter = 0; counter < 100000; ++counter) {
        std::vector<unsigned char> password(nonce);
        // The password is the nonce followed by the counter as four bytes, highest first: 300 is
        // appended as 00 00 01 2c. Another byte order would derive other keys and find no match
        // for the issuer's prefix.
        for (int shift = 24; shift >= 0; shift -= 8) {
            password.push_back(static_cast<unsigned char>(counter >> shift));
        }
        unsigned char key[32];
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), p["cost"].get<int>(), EVP_sha256(),
                          sizeof key, key);
        const std::string hex = ToHex(key, sizeof key);
        // The prefix is 32 hex digits, half of the 64 that the 32-byte key gives, so a match by
        // chance at a wrong counter is out of the question in practice.
        if (hex.compare(0, prefix.size(), prefix) == 0) {
            // The challenge goes back whole, signature included, because the verifier checks the
            // signature over the parameters it receives. The derived key is sent in full, not just
            // the part that matched.
            return {{"challenge", challenge},
                    {"solution", {{"counter", counter}, {"derivedKey", hex}, {"time", 12.5}}}};
        }
    }
    return {};
}

std::string IssueAndSolve(const AltchaChallenges& challenges, const std::string& form,
                          int64_t nowMs) {
    std::string json;
    std::string reason;
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // function that returns a string.
    EXPECT_TRUE(challenges.Issue(form, nowMs, &json, &reason)) << reason;
    return Base64(Solve(json).dump());
}

TEST(AltchaChallenges, IssuesTheWidgetsFormat) {
    // Declared before the challenges that are given its address, and so destroyed after them. The
    // other tests keep this order too.
    MemorySpentChallenges spent;
    const AltchaChallenges challenges(kKey, SmallOptions(), &spent);
    std::string json;
    std::string reason;
    ASSERT_TRUE(challenges.Issue("contact", kIssuedMs, &json, &reason)) << reason;
    const Json challenge = Json::parse(json);
    // The parameters and the signature, and nothing beside them.
    ASSERT_EQ(challenge.size(), 2u);
    const Json& p = challenge["parameters"];
    EXPECT_EQ(p["algorithm"], "PBKDF2/SHA-256");
    EXPECT_EQ(p["cost"], 2);
    EXPECT_EQ(p["keyLength"], 32);
    // In seconds, while the issue time in the data below is in milliseconds.
    EXPECT_EQ(p["expiresAt"], (kIssuedMs + kExpiresMs) / 1000);
    EXPECT_EQ(p["data"], Json({{"form", "contact"}, {"issued", kIssuedMs}}));
    // 32 hex digits stand for 16 bytes, as for the nonce and the salt; the signature's 64 stand
    // for 32 bytes.
    EXPECT_EQ(p["keyPrefix"].get<std::string>().size(), 32u);
    EXPECT_EQ(p["nonce"].get<std::string>().size(), 32u);
    EXPECT_EQ(p["salt"].get<std::string>().size(), 32u);
    EXPECT_EQ(challenge["signature"].get<std::string>().size(), 64u);
    // The text signed is the parameters' as JSON.stringify writes them, sorted.
    EXPECT_NE(json.find(p.dump()), std::string::npos);
    // Two challenges share nothing random.
    std::string other;
    ASSERT_TRUE(challenges.Issue("contact", kIssuedMs, &other, &reason));
    EXPECT_NE(Json::parse(other)["parameters"]["nonce"], p["nonce"]);
    // A form name with a space in it is refused at issue.
    EXPECT_FALSE(challenges.Issue("a form", kIssuedMs, &json, &reason));
}

TEST(AltchaChallenges, ASolutionPassesOnce) {
    MemorySpentChallenges spent;
    const AltchaChallenges challenges(kKey, SmallOptions(), &spent);
    const std::string field = IssueAndSolve(challenges, "contact", kIssuedMs);
    // 5000 ms after issue is past the shortest time of 2000 and before the expiry at 60000, so the
    // clock has no part in the outcome.
    const BotCheckResult first = challenges.Verify(field, "contact", kIssuedMs + 5000);
    EXPECT_TRUE(first.IsPassed()) << first.reason;
    // Still inside the window, so the spent set is the one thing that can refuse this post.
    const BotCheckResult replay = challenges.Verify(field, "contact", kIssuedMs + 6000);
    EXPECT_EQ(replay.outcome, BotCheckOutcome::Failed);
    EXPECT_EQ(replay.reason, "altcha challenge already used");
}

// Each row changes a solved payload, or the time it is posted at, or the
// verifier, and names the refusal.
TEST(AltchaChallenges, TamperedLateEarlyAndForeignPayloads) {
    using Change = std::function<void(Json*)>;
    // The challenge is issued for "contact" under kKey in all rows; form and key here are those
    // the verifier is given. reason is a part of the expected text, not the whole of it.
    struct Case {
        const char* name;
        Change change;
        int64_t postedMs;
        const char* form;
        const char* key;
        BotCheckOutcome want;
        const char* reason;
    };
    const Change none = [](Json*) {};
    // The returned function holds its own copy of value, as it runs long after param has returned.
    // Assigning through operator[] also adds a member that is not there yet, which the row with
    // memoryCost relies on.
    const auto param = [](const char* name, Json value) {
        return
            [name, value](Json* payload) { (*payload)["challenge"]["parameters"][name] = value; };
    };
    // Rounded down to a whole second, as expiresAt is, then turned back into milliseconds for
    // comparison with the time of posting.
    const int64_t expiry = (kIssuedMs + kExpiresMs) / 1000 * 1000;
    // The reasons also pin the order of the checks: a cost of 2.5 is refused as a foreign
    // parameter before the signature is looked at, while a cost of 1 has the right shape and fails
    // on the signature. The renamed form is posted to "other", so that the names agree and the
    // signature alone can refuse it.
    const Case kCases[] = {
        {"as issued", none, kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Passed, ""},
        {"bad signature",
         [](Json* p) {
             std::string s = (*p)["challenge"]["signature"];
             // Swaps one digit for another valid one, so the signature keeps its length and
             // alphabet and is wrong only in value.
             s[10] = s[10] == 'a' ? 'b' : 'a';
             (*p)["challenge"]["signature"] = s;
         },
         kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Failed, "signature does not match"},
        {"signature in capitals",
         [](Json* p) {
             std::string s = (*p)["challenge"]["signature"];
             for (char& ch : s) {
                 // The cast matters because std::toupper is undefined for negative values, which a
                 // plain char may hold. In capitals the signature has the same value as hex, and
                 // the row shows that it is compared as text.
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             (*p)["challenge"]["signature"] = s;
         },
         kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Failed, "signature does not match"},
        {"another key", none, kIssuedMs + 5000, "contact", "another key, also long enough",
         BotCheckOutcome::Failed, "signature does not match"},
        {"cost lowered", param("cost", 1), kIssuedMs + 5000, "contact", kKey,
         BotCheckOutcome::Failed, "signature does not match"},
        {"expiry moved", param("expiresAt", expiry / 1000 + 3600), kIssuedMs + 5000, "contact",
         kKey, BotCheckOutcome::Failed, "signature does not match"},
        {"issue time moved back",
         [](Json* p) { (*p)["challenge"]["parameters"]["data"]["issued"] = kIssuedMs - 60000; },
         kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Failed, "signature does not match"},
        {"form renamed", [](Json* p) { (*p)["challenge"]["parameters"]["data"]["form"] = "other"; },
         kIssuedMs + 5000, "other", kKey, BotCheckOutcome::Failed, "signature does not match"},
        {"a parameter added", param("memoryCost", 1), kIssuedMs + 5000, "contact", kKey,
         BotCheckOutcome::Failed, "parameters are not ours"},
        {"cost as a fraction", param("cost", 2.5), kIssuedMs + 5000, "contact", kKey,
         BotCheckOutcome::Failed, "parameters are not ours"},
        {"another algorithm", param("algorithm", "SHA-256"), kIssuedMs + 5000, "contact", kKey,
         BotCheckOutcome::Failed, "parameters are not ours"},
        {"posted at its expiry", none, expiry, "contact", kKey, BotCheckOutcome::Passed, ""},
        {"a millisecond past it", none, expiry + 1, "contact", kKey, BotCheckOutcome::Failed,
         "expired"},
        {"posted at the shortest time", none, kIssuedMs + kMinElapsedMs, "contact", kKey,
         BotCheckOutcome::Passed, ""},
        {"a millisecond sooner", none, kIssuedMs + kMinElapsedMs - 1, "contact", kKey,
         BotCheckOutcome::Failed, "sooner than a person could"},
        {"another form's challenge", none, kIssuedMs + 5000, "other", kKey, BotCheckOutcome::Failed,
         "for another form"},
        {"counter off by one",
         [](Json* p) {
             (*p)["solution"]["counter"] = (*p)["solution"]["counter"].get<uint32_t>() + 1;
         },
         kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Failed, "does not solve"},
        {"derived key changed",
         [](Json* p) {
             std::string k = (*p)["solution"]["derivedKey"];
             // The last digit lies beyond the 32 that keyPrefix covers, so this refusal shows that
             // more of the key is checked than its prefix.
             k[63] = k[63] == '0' ? '1' : '0';
             (*p)["solution"]["derivedKey"] = k;
         },
         kIssuedMs + 5000, "contact", kKey, BotCheckOutcome::Failed, "does not solve"},
        {"counter negative", [](Json* p) { (*p)["solution"]["counter"] = -1; }, kIssuedMs + 5000,
         "contact", kKey, BotCheckOutcome::Failed, "no counter and key"},
        {"no solution", [](Json* p) { p->erase("solution"); }, kIssuedMs + 5000, "contact", kKey,
         BotCheckOutcome::Failed, "no challenge and solution"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // A new set for each row, so that no row depends on what an earlier one spent.
        MemorySpentChallenges spent;
        const AltchaChallenges issuer(kKey, SmallOptions(), &spent);
        // Differs from the issuer in its key at most; the options and the spent set are the same.
        const AltchaChallenges verifier(row.key, SmallOptions(), &spent);
        std::string json;
        std::string reason;
        ASSERT_TRUE(issuer.Issue("contact", kIssuedMs, &json, &reason));
        Json payload = Solve(json);
        // Changed after solving, so the solution and the signature still belong to the challenge
        // as it was issued.
        row.change(&payload);
        const BotCheckResult result =
            verifier.Verify(Base64(payload.dump()), row.form, row.postedMs);
        // Compared by name so that a failure prints words. Making one side a std::string compares
        // the text and not two pointers.
        EXPECT_EQ(BotCheckOutcomeName(result.outcome), std::string(BotCheckOutcomeName(row.want)));
        EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    }
}

TEST(AltchaChallenges, MalformedFields) {
    MemorySpentChallenges spent;
    const AltchaChallenges challenges(kKey, SmallOptions(), &spent);
    struct Case {
        const char* name;
        std::string field;
        const char* reason;
    };
    // The rows go from the outside in: length, base64, JSON, then members. 3000 brackets become
    // 4000 base64 characters, under the limit of 4096, so they do reach the JSON parser. 4096
    // letters A are valid base64, so the row at the bound gets past the length check and fails on
    // its content.
    const Case kCases[] = {
        {"empty", "", "no altcha field"},
        {"not base64", "not base64!", "not base64"},
        {"base64 without its padding", "eyJhIjoxfQ", "not base64"},
        {"padding inside", "eyJh=IjoxfQ=", "not base64"},
        {"not JSON", Base64("challenge=1"), "not a JSON object"},
        {"a JSON array", Base64("[1,2]"), "not a JSON object"},
        {"cut JSON", Base64(R"({"challenge":{"parameters":)"), "not a JSON object"},
        {"NUL bytes", Base64(std::string("{\0}", 3)), "not a JSON object"},
        {"deep nesting", Base64(std::string(3000, '[')), "not a JSON object"},
        {"a challenge of text", Base64(R"({"challenge":"x","solution":{}})"),
         "no challenge and solution"},
        {"no signature", Base64(R"({"challenge":{"parameters":{}},"solution":{}})"),
         "no parameters and signature"},
        {"at the bound", std::string(kMaxAltchaFieldBytes, 'A'), "not a JSON object"},
        {"one byte past it", std::string(kMaxAltchaFieldBytes + 1, 'A'), "longer than 4096"},
        {"1 MiB", std::string(size_t{1} << 20, 'A'), "longer than 4096"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // The form and the time are ones that would pass, which leaves the field as the sole cause
        // of refusal.
        const BotCheckResult result = challenges.Verify(row.field, "contact", kIssuedMs + 5000);
        EXPECT_EQ(result.outcome, BotCheckOutcome::Failed);
        EXPECT_NE(result.reason.find(row.reason), std::string::npos) << result.reason;
    }
}

// Past its bound the set refuses new challenges (a verifier error: not the
// visitor's fault) rather than forget spent ones; a replay is still a replay;
// room comes back as spent ones expire.
TEST(AltchaChallenges, TheSpentSetsBound) {
    MemorySpentChallenges spent(2);
    const AltchaChallenges challenges(kKey, SmallOptions(), &spent);
    const std::string a = IssueAndSolve(challenges, "contact", kIssuedMs);
    const std::string b = IssueAndSolve(challenges, "contact", kIssuedMs);
    // Issued 30 s after a and b, so it expires at 90 s, when their places have long come free.
    const std::string c = IssueAndSolve(challenges, "contact", kIssuedMs + 30000);
    const int64_t posted = kIssuedMs + 5000;
    EXPECT_TRUE(challenges.Verify(a, "contact", posted).IsPassed());
    EXPECT_TRUE(challenges.Verify(b, "contact", posted).IsPassed());
    // At 35 s neither a nor b has expired, so both places are still taken.
    const BotCheckResult full = challenges.Verify(c, "contact", kIssuedMs + 35000);
    EXPECT_EQ(full.outcome, BotCheckOutcome::VerifierError);
    EXPECT_NE(full.reason.find("full"), std::string::npos);
    // The set is full at this point, yet the answer is "already used": a replay is recognized
    // before room is looked for.
    EXPECT_EQ(challenges.Verify(a, "contact", posted).reason, "altcha challenge already used");
    EXPECT_EQ(spent.Size(), 2u);
    // While full, no challenge is issued whose solution would be refused.
    std::string json;
    std::string reason;
    EXPECT_FALSE(challenges.Issue("contact", kIssuedMs + 35000, &json, &reason));
    EXPECT_EQ(reason, "the set of spent challenges is full");
    // a and b expire at kIssuedMs + 60 s; c, issued 30 s later, is still good.
    const int64_t afterThem = (kIssuedMs + kExpiresMs) / 1000 * 1000 + 1;
    // The same field that was refused at 35 s. It passes now, so the refusal had not marked the
    // challenge as spent.
    const BotCheckResult later = challenges.Verify(c, "contact", afterThem);
    EXPECT_TRUE(later.IsPassed()) << later.reason;
    // Both expired entries are gone and c is the one left.
    EXPECT_EQ(spent.Size(), 1u);
}

// Many threads issue, solve and verify at once through one spent set, and all
// of them post one solved challenge too: each of theirs passes, the shared
// one exactly once.
TEST(AltchaConcurrent, ChallengesAndVerificationsShareTheSpentSet) {
    MemorySpentChallenges spent;
    const AltchaChallenges challenges(kKey, SmallOptions(), &spent);
    const std::string shared = IssueAndSolve(challenges, "contact", kIssuedMs);
    constexpr int kThreads = 8;
    constexpr int kEach = 20;
    std::atomic<int> ownPassed{0};
    std::atomic<int> sharedPassed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The threads use the locals by reference, which holds because they are joined before any
        // of those go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                std::string json;
                std::string reason;
                // A failed issue is not reported here; it leaves ownPassed short of 160, and the
                // check after the joins shows it.
                if (!challenges.Issue("contact", kIssuedMs, &json, &reason)) {
                    continue;
                }
                const std::string field = Base64(Solve(json).dump());
                ownPassed += challenges.Verify(field, "contact", kIssuedMs + 5000).IsPassed();
                // The replay is subtracted: a right run adds 1 and takes away 0, and a replay that
                // passed would cancel its own first pass and lower the total.
                ownPassed -= challenges.Verify(field, "contact", kIssuedMs + 5000).IsPassed();
                sharedPassed += challenges.Verify(shared, "contact", kIssuedMs + 5000).IsPassed();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(ownPassed.load(), kThreads * kEach);
    EXPECT_EQ(sharedPassed.load(), 1);
    // 8 * 20 = 160 challenges of the threads' own and the shared one make 161, so a replay added
    // no second entry.
    EXPECT_EQ(spent.Size(), static_cast<size_t>(kThreads * kEach + 1));
}

}  // namespace
}  // namespace larkpost
