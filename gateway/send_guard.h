// The checks a Send from a form on the open web passes after the form's own
// checks and before the policy's server and recipient checks: where the post
// comes from (allow-origin) and how often its client and the whole module
// send (send-rate, send-rate-total). Any command that sends mail runs them.
// They read one request through the host's server variables; the rate
// limiter is the only thing shared, and it takes its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gateway/policy/operator_policy.h"
#include "gateway/policy/rates.h"
#include "platform/server_context.h"

namespace larkpost {

constexpr size_t kMaxServerVariableBytes = 64 * 1024;  // above the host's header limit

// Who sent a request, as far as the host tells it (untrusted, apart from the
// connection's address).
struct SendRequester {
    std::string client;                  // see ResolveClientAddress; "-" when the host names none
    std::optional<std::string> origin;   // the Origin header, when the policy lists origins
    std::optional<std::string> referer;  // the Referer header, likewise
};

// Reads who sent the request: REMOTE_ADDR always (the audit line names it),
// X-Forwarded-For only when the policy trusts a proxy and the host's front
// gives the connection's own address, Origin and Referer only when the
// policy lists origins (globally or for a form). Absent or empty headers stay nullopt.
SendRequester ReadSendRequester(CHttpServerContext* pCtxt, const OperatorPolicy& policy);

// The server variable `name` of the request, or nullopt when the host has
// none (or an empty one, or one larger than kMaxServerVariableBytes).
std::optional<std::string> ReadServerVariable(CHttpServerContext* pCtxt, const char* name);

// How the checks judged a Send: `page` 0 when it may go on, else 123 (its
// origin is not allowed) or 124 (its client or the module reached a rate
// bound: try again in `retryAfterS` seconds), or 140 (the shared store of
// the rates is away and shared-state-down is closed).
struct GuardVerdict {
    UINT page = 0;
    int64_t retryAfterS = 0;
};

// Judges the Send without answering it; takes a token from the limiter when
// it passes the origin check. `limiter` is null when no rate is set. With
// `form`, its origins and its rate (its own or the global ones) judge.
GuardVerdict JudgePublicSend(const OperatorPolicy& policy, SendRateLimiter* limiter,
                             const SendRequester& requester, const FormDefinition* form = nullptr);

// Writes the refusal `verdict` names (its page is not 0): page 123 with
// status 403, or page 124 with status 429 and Retry-After.
void WriteGuardRefusal(CHttpServerContext* pCtxt, const GuardVerdict& verdict);

// 0 when the Send may go on. Otherwise the number of the page it was refused
// with, already written: page 123 with status 403 when its origin is not
// allowed, page 124 with status 429 and Retry-After when its client or the
// module reached a rate bound. `limiter` is null when no rate is set.
UINT GuardPublicSend(CHttpServerContext* pCtxt, const OperatorPolicy& policy,
                     SendRateLimiter* limiter, const SendRequester& requester);

constexpr int64_t kSharedStateRetryAfterS = 5;  // the store's breaker tries again well within it

// The limiter for the policy's rates, the forms' own included, or null when
// it sets none. With `shared` its buckets are kept there.
std::unique_ptr<SendRateLimiter> MakeSendRateLimiter(
    const OperatorPolicy& policy, std::shared_ptr<SharedSendRates> shared = nullptr);

}  // namespace larkpost
