// How a bot check ended, for the command that asked: passed; failed, the
// visitor's fault (no proof, a wrong or spent one: 403); or a verifier error,
// no answer could be had (the provider unreachable, slow or garbled, the spent
// set full: 503 with Retry-After, fail closed). A plain value; any thread.
#pragma once

#include <string>
#include <utility>

namespace larkpost {

enum class BotCheckOutcome { Passed, Failed, VerifierError };

struct BotCheckResult {
    BotCheckOutcome outcome = BotCheckOutcome::Failed;
    // For the log, in words: never a token, a secret or a key.
    std::string reason;

    static BotCheckResult Passed() { return {BotCheckOutcome::Passed, {}}; }
    static BotCheckResult Failed(std::string why) {
        return {BotCheckOutcome::Failed, std::move(why)};
    }
    static BotCheckResult VerifierError(std::string why) {
        return {BotCheckOutcome::VerifierError, std::move(why)};
    }
    bool IsPassed() const { return outcome == BotCheckOutcome::Passed; }
};

// "passed", "failed" or "verifier_error": the outcome as the metrics and the
// audit line name it.
inline const char* BotCheckOutcomeName(BotCheckOutcome outcome) {
    switch (outcome) {
        case BotCheckOutcome::Passed:
            return "passed";
        case BotCheckOutcome::Failed:
            return "failed";
        case BotCheckOutcome::VerifierError:
            return "verifier_error";
    }
    return "failed";
}

}  // namespace larkpost
