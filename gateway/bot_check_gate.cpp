// Building a snapshot's bot checks from their settings, and judging one post.
#include "gateway/bot_check_gate.h"

#include <algorithm>
#include <chrono>

namespace larkpost {
namespace {

// Fills in at most one of the two verifiers; for None both stay null. The result points at `s`,
// which must outlive it.
BuiltBotCheck Build(const BotCheckSettings& s, SpentChallenges* spent) {
    BuiltBotCheck check;
    check.kind = s.Kind();
    check.settings = &s;
    switch (s.Kind()) {
        case BotCheckKind::None:
            break;
        case BotCheckKind::Altcha:
            // The counter range isn't among the settings passed, so it keeps its defaults. The
            // seconds are widened before the multiplication: 2 become 2000 ms.
            check.altcha = std::make_unique<AltchaChallenges>(
                s.AltchaKey().View(),
                AltchaOptions{s.AltchaExpiresMs(), s.AltchaCost(),
                              int64_t{s.AltchaMinSeconds()} * 1000},
                spent);
            break;
        case BotCheckKind::Turnstile:
        case BotCheckKind::Hcaptcha: {
            const SiteVerifyProvider provider = s.Kind() == BotCheckKind::Turnstile
                                                    ? SiteVerifyProvider::Turnstile
                                                    : SiteVerifyProvider::Hcaptcha;
            const Secret& secret = provider == SiteVerifyProvider::Turnstile ? s.TurnstileSecret()
                                                                             : s.HcaptchaSecret();
            check.siteVerify = std::make_unique<SiteVerifyClient>(
                provider, s.VerifyUrl().empty() ? DefaultVerifyUrl(provider) : s.VerifyUrl(),
                secret.View(), s.TimeoutMs());
            break;
        }
    }
    return check;
}

}  // namespace

// The ALTCHA checks hold a plain pointer to the spent set. m_spent is declared before them and so
// destroyed after them, and it is read here because `spent` has been moved from.
PolicyBotChecks::PolicyBotChecks(const OperatorPolicy& policy,
                                 std::shared_ptr<SpentChallenges> spent)
    : m_spent(std::move(spent)) {
    m_global = Build(policy.BotCheck(), m_spent.get());
    for (const FormDefinition& form : policy.DefinedForms().All()) {
        if (form.botCheck.Kind() != BotCheckKind::None) {
            m_forms.emplace_back(&form, Build(form.botCheck, m_spent.get()));
        }
    }
}

// Forms are matched by address, so `form` must come from the policy this was built from; a copy
// finds nothing. A form without a check of its own gets null, not the global check.
const BuiltBotCheck* PolicyBotChecks::For(const FormDefinition* form) const {
    if (form == nullptr) {
        return m_global.kind == BotCheckKind::None ? nullptr : &m_global;
    }
    for (const auto& [defined, check] : m_forms) {
        if (defined == form) {
            return &check;
        }
    }
    return nullptr;
}

const char* BotCheckField(BotCheckKind kind) {
    switch (kind) {
        case BotCheckKind::Turnstile:
            return kTurnstileField;
        case BotCheckKind::Hcaptcha:
            return kHcaptchaField;
        default:
            return kAltchaField;
    }
}

BotCheckResult RunBotCheck(const BuiltBotCheck& check, std::string_view formName,
                           std::string_view client, const std::vector<WebOrigin>& origins,
                           SendFormFields* fields) {
    const char* name = BotCheckField(check.kind);
    const std::string* found = FindFormField(*fields, name);
    // Copied before the erase below destroys the field `found` may point to. A missing field
    // becomes an empty proof, which the verifier has to judge.
    const std::string proof = found != nullptr ? *found : std::string();
    // Runs ahead of every return and takes out each extra field of that name, repeated ones too.
    std::erase_if(fields->extras, [name](const FormField& field) { return field.name == name; });
    if (check.altcha != nullptr) {
        return check.altcha->Verify(proof, formName, BotCheckNowMs());
    }
    if (check.siteVerify == nullptr) {
        return BotCheckResult::VerifierError("no verifier was built for the check");
    }
    std::vector<std::string> hosts;
    for (const WebOrigin& origin : origins) {
        std::string host = origin.host;
        // An IPv6 host loses its brackets, "[::1]" becoming "::1", to match a hostname given
        // without them.
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        // Origins can share a host, such as the http and https ones of a site; it is listed once.
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
            hosts.push_back(std::move(host));
        }
    }
    // A client of "-" stands for no address, and the empty view makes Verify leave out the
    // remoteip field.
    const std::string_view remoteIp = client == "-" ? std::string_view() : client;
    // With no origins `hosts` is empty, and the provider's hostname is then not checked.
    return check.siteVerify->Verify(proof, remoteIp, hosts, check.settings->Action());
}

int64_t BotCheckNowMs() {
    // The system clock, as expiry times are counted from the epoch; a steady clock has no fixed
    // relation to it.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace larkpost
