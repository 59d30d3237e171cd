// Building a policy snapshot, carrying its limiter and kept sessions over a
// reload, and the live and per-request snapshots.
#include "gateway/policy_snapshot.h"

#include <algorithm>
#include <utility>

#include "gateway/send_guard.h"
#include "gateway/shared_state/redis_send_rates.h"
#include "gateway/shared_state/redis_spent_challenges.h"

namespace larkpost {
namespace {

thread_local const std::shared_ptr<const PolicySnapshot>* t_requestSnapshot = nullptr;

// Whether sessions kept under `before` may carry mail under `after`: the same
// relay reached the same way, logged in as the same user with the same
// password, greeted with the same name, kept within the same bounds.
bool SameKeptRelay(const OperatorPolicy& before, const OperatorPolicy& after) {
    const RelaySettings& a = before.Relay();
    const RelaySettings& b = after.Relay();
    const KeptSessions& ka = before.SessionKeeping();
    const KeptSessions& kb = after.SessionKeeping();
    return a.Host() == b.Host() && a.Port() == b.Port() && a.Tls() == b.Tls() &&
           a.CaFile() == b.CaFile() && a.AuthUser() == b.AuthUser() &&
           a.Password().View() == b.Password().View() && before.HeloName() == after.HeloName() &&
           ka.sessions == kb.sessions && ka.idleSeconds == kb.idleSeconds &&
           ka.maxMails == kb.maxMails;
}

// The global rates and every form's own: a form whose rate changed, or that
// came or went, needs buckets of its own from the start.
bool SameRates(const OperatorPolicy& before, const OperatorPolicy& after) {
    if (before.ClientSendRate() != after.ClientSendRate() ||
        before.TotalSendRate() != after.TotalSendRate()) {
        return false;
    }
    const std::vector<FormDefinition>& was = before.DefinedForms().All();
    const std::vector<FormDefinition>& now = after.DefinedForms().All();
    return std::equal(was.begin(), was.end(), now.begin(), now.end(),
                      [](const FormDefinition& a, const FormDefinition& b) {
                          return a.name == b.name && a.ownRate == b.ownRate &&
                                 (!a.ownRate || a.clientRate == b.clientRate);
                      });
}

// The webhook queue in the spool's file, when a form has a webhook: the
// previous snapshot's when it is the same file.
bool OpenWebhookQueue(const OperatorPolicy& policy, const PolicySnapshot* previous,
                      PolicySnapshot* snapshot, PolicyError* error) {
    const std::vector<FormDefinition>& forms = policy.DefinedForms().All();
    const auto withWebhook =
        std::find_if(forms.begin(), forms.end(),
                     [](const FormDefinition& form) { return form.webhooks.IsOn(); });
    if (withWebhook == forms.end() || snapshot->spool == nullptr) {
        return true;
    }
    const std::string& path = snapshot->spool->Path();
    if (previous != nullptr && previous->webhooks != nullptr &&
        previous->webhooks->Path() == path) {
        snapshot->webhooks = previous->webhooks;
        return true;
    }
    std::string reason;
    snapshot->webhooks = WebhookQueue::Open(path, &reason);
    if (snapshot->webhooks == nullptr) {
        error->line = withWebhook->webhooks.urlLines.front();
        error->reason = "webhook: the queue in spool " + path + ": " + reason;
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<const PolicySnapshot> MakeEmptyPolicySnapshot() {
    return std::make_shared<const PolicySnapshot>();
}

std::shared_ptr<const PolicySnapshot> BuildPolicySnapshot(const char* path,
                                                          const PolicySnapshot* previous,
                                                          PolicyError* error,
                                                          std::shared_ptr<SpentChallenges> spent) {
    auto snapshot = std::make_shared<PolicySnapshot>();
    if (!LoadOperatorPolicy(path, &snapshot->policy, error)) {
        return nullptr;
    }
    const OperatorPolicy& policy = snapshot->policy;
    // The trusted certificates are read now, so that a bad file is refused
    // here rather than at every Send.
    const RelaySettings& relay = policy.Relay();
    if (relay.Tls() != RelayTls::None) {
        std::string reason;
        snapshot->trust = TlsClientContext::Create(relay.CaFile(), &reason);
        if (snapshot->trust == nullptr) {
            error->line = relay.CaFileLine();
            error->reason = (relay.CaFile().empty() ? std::string("the system's trusted CAs")
                                                    : "tls-ca-file " + relay.CaFile()) +
                            ": cannot load them: " + reason;
            return nullptr;
        }
    }
    snapshot->mailTemplates =
        FormTemplates::Load(policy.DefinedForms(), &error->line, &error->reason);
    if (snapshot->mailTemplates == nullptr) {
        return nullptr;
    }
    const SharedStateSettings& shared = policy.SharedState();
    if (shared.IsSet()) {
        // The pool and its breaker carry over while the store is the same.
        if (previous != nullptr && previous->sharedStore != nullptr &&
            previous->policy.SharedState().SameStore(shared)) {
            snapshot->sharedStore = previous->sharedStore;
        } else {
            snapshot->sharedStore = std::make_shared<RedisStore>(shared);
        }
    }
    if (previous != nullptr && SameRates(previous->policy, policy) &&
        previous->sharedStore == snapshot->sharedStore) {
        snapshot->rateLimiter = previous->rateLimiter;
    } else {
        snapshot->rateLimiter = MakeSendRateLimiter(
            policy, snapshot->sharedStore != nullptr
                        ? std::make_shared<RedisSendRates>(snapshot->sharedStore)
                        : nullptr);
    }
    const KeptSessions& kept = policy.SessionKeeping();
    if (previous != nullptr && previous->sessions != nullptr &&
        SameKeptRelay(previous->policy, policy)) {
        // Sessions secured under the old CAs stay valid: each holds its own
        // reference to the TLS context it was made with.
        snapshot->sessions = previous->sessions;
    } else if (kept.sessions > 0) {
        snapshot->sessions = std::make_shared<SessionPool>(
            SessionLimits{static_cast<size_t>(kept.sessions),
                          static_cast<DWORD>(kept.idleSeconds) * 1000, kept.maxMails});
    }
    const SpoolSettings& spool = policy.Spool();
    if (spool.IsOn()) {
        if (previous != nullptr && previous->spool != nullptr &&
            previous->spool->Path() == spool.Path()) {
            snapshot->spool = previous->spool;
            snapshot->spool->SetBounds(spool.MaxMessages(), spool.MaxBytes());
        } else {
            std::string reason;
            snapshot->spool =
                SpoolStore::Open(spool.Path(), spool.MaxMessages(), spool.MaxBytes(), &reason);
            if (snapshot->spool == nullptr) {
                error->line = spool.PathLine();
                error->reason = "spool " + spool.Path() + ": " + reason;
                return nullptr;
            }
        }
        if (previous != nullptr && previous->submissions != nullptr &&
            previous->submissions->Path() == spool.Path()) {
            snapshot->submissions = previous->submissions;
        } else {
            std::string reason;
            snapshot->submissions = SubmissionStore::Open(spool.Path(), &reason);
            if (snapshot->submissions == nullptr) {
                error->line = spool.PathLine();
                error->reason = "spool " + spool.Path() + ": " + reason;
                return nullptr;
            }
        }
    }
    if (!AutoReplies::Build(policy, previous != nullptr ? previous->autoReplies.get() : nullptr,
                            &snapshot->autoReplies, &error->line, &error->reason)) {
        return nullptr;
    }
    if (!OpenWebhookQueue(policy, previous, snapshot.get(), error)) {
        return nullptr;
    }
    if (spent == nullptr) {
        spent = std::make_shared<MemorySpentChallenges>();
    }
    if (snapshot->sharedStore != nullptr) {
        spent = std::make_shared<RedisSpentChallenges>(snapshot->sharedStore, std::move(spent));
    }
    snapshot->botChecks = std::make_shared<const PolicyBotChecks>(policy, std::move(spent));
    return snapshot;
}

LivePolicy::LivePolicy() : m_current(MakeEmptyPolicySnapshot()) {}

std::shared_ptr<const PolicySnapshot> LivePolicy::Current() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_current;
}

void LivePolicy::Replace(std::shared_ptr<const PolicySnapshot> snapshot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current.swap(snapshot);
    }
    // `snapshot` is the replaced one now: freed here, unless a request still
    // holds it, without the lock held (its kept sessions may end with QUIT).
}

RequestPolicyScope::RequestPolicyScope(std::shared_ptr<const PolicySnapshot> snapshot)
    : m_snapshot(std::move(snapshot)), m_previous(t_requestSnapshot) {
    t_requestSnapshot = &m_snapshot;
}

RequestPolicyScope::~RequestPolicyScope() {
    t_requestSnapshot = m_previous;
}

std::shared_ptr<const PolicySnapshot> ScopedRequestPolicy() {
    return t_requestSnapshot != nullptr ? *t_requestSnapshot : nullptr;
}

}  // namespace larkpost
