// The policy a request runs under: one immutable snapshot of the operator's
// policy with what it asks to be made (the trusted CAs, the rate limiter, the
// pool of sessions kept with the relay), built from a policy file by one
// function, and the live one the module holds, replaced whole on a reload.
// Each request takes the live snapshot when it enters the module and keeps
// it to its end; the last request holding a replaced snapshot frees it, and
// with it the kept sessions no later snapshot shares (ended with QUIT).
// The limiter and the pool guard themselves; the rest is only read.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "gateway/auto_reply/auto_replies.h"
#include "gateway/bot_check_gate.h"
#include "gateway/mail_template/form_templates.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/policy/rates.h"
#include "gateway/shared_state/redis_store.h"
#include "gateway/spool/spool_store.h"
#include "gateway/submissions/submission_store.h"
#include "gateway/webhook/webhook_queue.h"
#include "smtp/session_pool.h"
#include "smtp/tls_context.h"

namespace larkpost {

struct PolicySnapshot {
    OperatorPolicy policy;                    // empty: the form's server and recipients as given
    std::shared_ptr<TlsClientContext> trust;  // when the relay asks for TLS
    std::shared_ptr<SendRateLimiter> rateLimiter;      // null: no rate set
    std::shared_ptr<SessionPool> sessions;             // when keep-sessions is set
    std::shared_ptr<const PolicyBotChecks> botChecks;  // never null once built from a file
    std::shared_ptr<RedisStore> sharedStore;           // when shared-state is set
    std::shared_ptr<SpoolStore> spool;                 // when spool is set
    std::shared_ptr<const FormTemplates> mailTemplates;  // the forms' own, read anew each build
    std::shared_ptr<SubmissionStore> submissions;  // when spool is set, in its file
    std::shared_ptr<const AutoReplies> autoReplies;      // when a form has an auto-reply
    std::shared_ptr<WebhookQueue> webhooks;            // when a form has a webhook
};

// The snapshot of a module that runs without a policy.
std::shared_ptr<const PolicySnapshot> MakeEmptyPolicySnapshot();

// Reads the policy file at `path` with its password file and, when the relay
// asks for TLS, its trusted certificates, into a new snapshot. With
// `previous` (the snapshot it replaces; may be null) the new one keeps its
// rate limiter, buckets and all, when the rates are the same, so a reload
// gives no client a fresh burst (and its shared store when shared-state's
// settings are the same); and its kept sessions when the relay, its
// login and the keep-sessions settings are the same. Null when a file can't
// be read or is malformed: *error then holds the line and the reason
// (DescribePolicyError words it with the file). The bot checks it sets mark
// solved challenges in `spent` (the module's, so that a reload forgets none;
// null: a set of the snapshot's own); with shared-state in the shared store,
// `spent` then the fallback while it is away. The spool is opened here (a
// file that can't be opened, or is no sound spool, refuses the policy with
// its reason), or kept from `previous` when it names the same file; so are
// the stored submissions' tables in that file (which the operator's commands
// reach even when no form keeps submissions any more) and the auto-replies'
// ledger, and the webhook queue when a form has a webhook. The forms' mail templates and auto-reply templates are read from
// their files each time (a template that can't be read or does not parse
// refuses the policy with its file and line).
std::shared_ptr<const PolicySnapshot> BuildPolicySnapshot(
    const char* path, const PolicySnapshot* previous, PolicyError* error,
    std::shared_ptr<SpentChallenges> spent = nullptr);

// The snapshot new requests get. Current and Replace may be called from any
// thread at once; a mutex guards the pointer only, and a replaced snapshot is
// released outside it.
class LivePolicy {
  public:
    LivePolicy();
    LivePolicy(const LivePolicy&) = delete;
    LivePolicy& operator=(const LivePolicy&) = delete;

    std::shared_ptr<const PolicySnapshot> Current() const;
    void Replace(std::shared_ptr<const PolicySnapshot> snapshot);  // not null

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const PolicySnapshot> m_current;
};

// Marks `snapshot` as the one the calling thread's request runs under, until
// the scope ends (the previous one, if any, then again). One request a thread.
class RequestPolicyScope {
  public:
    explicit RequestPolicyScope(std::shared_ptr<const PolicySnapshot> snapshot);
    ~RequestPolicyScope();
    RequestPolicyScope(const RequestPolicyScope&) = delete;
    RequestPolicyScope& operator=(const RequestPolicyScope&) = delete;

  private:
    std::shared_ptr<const PolicySnapshot> m_snapshot;
    const std::shared_ptr<const PolicySnapshot>* m_previous;
};

// The snapshot of the calling thread's request, or null outside a
// RequestPolicyScope.
std::shared_ptr<const PolicySnapshot> ScopedRequestPolicy();

}  // namespace larkpost
