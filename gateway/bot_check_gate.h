// The bot checks of one policy snapshot, built once when the snapshot is: for
// the global bot-check and for each form that names one, the ALTCHA issuer
// and verifier or the siteverify client. The spent challenges are the
// module's, shared by every snapshot so that a reload forgets none. Immutable
// after Build; any number of request threads issue and verify at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/bot_check/altcha_challenges.h"
#include "gateway/bot_check/bot_check_result.h"
#include "gateway/bot_check/site_verify.h"
#include "gateway/bot_check/spent_challenges.h"
#include "gateway/form/form_fields.h"
#include "gateway/policy/operator_policy.h"

namespace larkpost {

constexpr int64_t kBotCheckRetryAfterS = 30;  // a verifier that failed is asked again after it

// One check as built from its settings.
struct BuiltBotCheck {
    BotCheckKind kind = BotCheckKind::None;
    const BotCheckSettings* settings = nullptr;    // the snapshot's policy holds them
    std::unique_ptr<AltchaChallenges> altcha;      // for Altcha
    std::unique_ptr<SiteVerifyClient> siteVerify;  // for Turnstile and Hcaptcha
};

class PolicyBotChecks {
  public:
    // The checks `policy` sets (which must outlive the result), marking
    // solved ALTCHA challenges in `spent` (kept alive by the result).
    PolicyBotChecks(const OperatorPolicy& policy, std::shared_ptr<SpentChallenges> spent);
    PolicyBotChecks(const PolicyBotChecks&) = delete;
    PolicyBotChecks& operator=(const PolicyBotChecks&) = delete;

    // The check a post for `form` must pass (null: one naming no form, or
    // Send), or null when none is set.
    const BuiltBotCheck* For(const FormDefinition* form) const;

  private:
    std::shared_ptr<SpentChallenges> m_spent;
    BuiltBotCheck m_global;
    std::vector<std::pair<const FormDefinition*, BuiltBotCheck>> m_forms;
};

// The form field that carries `kind`'s proof: "altcha", "cf-turnstile-response"
// or "h-captcha-response".
const char* BotCheckField(BotCheckKind kind);

// Judges a SendForm's post under `check`: its proof field (untrusted; never
// logged) for the form `formName` ("" for none), the client's address (as
// the trusted proxy reports it) sent to a provider, and the hosts of the
// origins that judge the post, which a provider's hostname must be one of.
// The proof field is then taken out of `fields`, so that the mail never
// carries it.
BotCheckResult RunBotCheck(const BuiltBotCheck& check, std::string_view formName,
                           std::string_view client, const std::vector<WebOrigin>& origins,
                           SendFormFields* fields);

// The time now in milliseconds since the epoch, as challenges count it.
int64_t BotCheckNowMs();

}  // namespace larkpost
