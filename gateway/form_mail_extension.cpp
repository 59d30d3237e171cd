/*
 * Turns the operator's policy file into a snapshot that requests and background deliveries run
 * under, and answers the default page. Loading builds the whole snapshot first, then matches the
 * spool threads to it, makes it live and last matches the webhook threads. Each request pins the
 * snapshot that is live on entry, and its handlers read that one through RequestPolicy. The spool
 * threads call back into this object to deliver, count and sweep, so they must be joined before
 * its members go. SpoolMutex guards the pointers to both sets of threads.
 */
#include "gateway/form_mail_extension.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/webhook/webhook_delivery.h"
#include "platform/last_error.h"
#include "platform/resources.h"

namespace {

// The description is loaded through a buffer of this many characters.
constexpr int kDescriptionBufferChars = 256;
// Keeps the copy in GetExtensionVersion within the host's field: a description of at most 255
// characters and its terminator must fit there.
static_assert(kDescriptionBufferChars <= static_cast<int>(HSE_MAX_EXT_DLL_NAME_LEN));

using larkpost::DefaultParseCommand;
using larkpost::ParseCommand;

// For Send, the parse types, the words of the name string and the handler's parameters pair up by
// position. ITS_PSTR_ENCODED is the seventh type and "body" the seventh name, so a parameter added
// or moved in one must be added or moved in all three.
constexpr larkpost::ParseMapEntry kCommandTable[] = {
    ParseCommand<&CFormMailExtension::Default, ITS_EMPTY>("Default"),
    DefaultParseCommand("Default"),
    // The body arrives still URL-encoded: it is decoded on its way to the
    // mail server, so a large one never exists decoded in memory.
    ParseCommand<&CFormMailExtension::Send, ITS_PSTR, ITS_PSTR, ITS_PSTR, ITS_PSTR, ITS_PSTR,
                 ITS_PSTR, ITS_PSTR_ENCODED, ITS_PSTR, ITS_PSTR>(
        "Send", "server to cc bcc from subject body subjectprefix okpage"),
    larkpost::ParseBodyCommand<&CFormMailExtension::SendForm>("SendForm"),
    ParseCommand<&CFormMailExtension::Challenge, ITS_PSTR>("Challenge", "form"),
};
static_assert(larkpost::IsWellFormedParseMap(kCommandTable));

}  // namespace

// The '&' is what separates a command from its parameters in a query, as in Challenge&form=NAME.
CFormMailExtension::CFormMailExtension() : CHttpServer('&') {}

// The kept sessions end with QUIT here, when the module unloads; the spool's
// delivery threads first, if TerminateExtension has not stopped them.
CFormMailExtension::~CFormMailExtension() {
    // The threads' callbacks capture this object and use its counters and live policy, so they are
    // joined here, while every member still exists.
    StopSpoolDelivery();
}

CString CFormMailExtension::GetTitle() const {
    return Description;
}

BOOL CFormMailExtension::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    CHttpServer::GetExtensionVersion(pVer);
    char description[kDescriptionBufferChars];
    LoadString(AfxGetResourceHandle(), IDS_EXTENSION_DESCRIPTION, description,
               kDescriptionBufferChars);
    std::memcpy(pVer->lpszExtensionDesc, description, std::strlen(description) + 1);
    Description = description;

    const char* policyPath = std::getenv(larkpost::kPolicyVariable);
    // Unset and empty count alike: the module loads without a policy and Live stays as it was.
    if (policyPath == nullptr || *policyPath == '\0') {
        return TRUE;
    }
    return LoadPolicy(policyPath, true);
}

BOOL CFormMailExtension::LoadPolicy(const char* path, bool apply) {
    larkpost::PolicyError error;
    const std::shared_ptr<const larkpost::PolicySnapshot> live = Live.Current();
    std::shared_ptr<const larkpost::PolicySnapshot> snapshot =
        larkpost::BuildPolicySnapshot(path, apply ? live.get() : nullptr, &error, Spent);
    // Returning here comes before any step that changes state, so after a failed reload the old
    // policy and its delivery threads carry on.
    if (snapshot == nullptr) {
        const std::string message =
            "larkpost: " + larkpost::DescribePolicyError(path, error) + "\n";
        std::fputs(message.c_str(), stderr);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (apply) {
        // The warning is given again on a reload: a new file may open what
        // the old one kept closed.
        if (const char* served = std::getenv(HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE)) {
            const std::string warning =
                larkpost::DescribeOpenRecipients(snapshot->policy, path, served);
            if (!warning.empty()) {
                std::fputs(("larkpost: " + warning + "\n").c_str(), stderr);
            }
        }
        ServeSpool(*snapshot);
        // The move on the next line empties `snapshot`; this second reference is what
        // ServeWebhooks reads afterwards.
        const std::shared_ptr<const larkpost::PolicySnapshot> served = snapshot;
        Live.Replace(std::move(snapshot));
        ServeWebhooks(*served);  // after: their keys come from the live policy
    }
    return TRUE;
}

DWORD CFormMailExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    // Holds the snapshot for the whole call, so a reload midway can neither free it nor give one
    // request two different policies.
    const larkpost::RequestPolicyScope scope(Live.Current());
    return CHttpServer::HttpExtensionProc(pECB);
}

std::shared_ptr<const larkpost::PolicySnapshot> CFormMailExtension::RequestPolicy() const {
    // Set only while HttpExtensionProc is running on this thread; a delivery thread or a direct
    // call gets null here and falls back to the live snapshot.
    std::shared_ptr<const larkpost::PolicySnapshot> snapshot = larkpost::ScopedRequestPolicy();
    return snapshot != nullptr ? snapshot : Live.Current();
}

void CFormMailExtension::ServeSpool(const larkpost::PolicySnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(SpoolMutex);
    const larkpost::SpoolSettings& settings = snapshot.policy.Spool();
    const larkpost::SpoolSchedule schedule{settings.RetryMs(), settings.RetryMaxMs(),
                                           settings.LifetimeMs()};
    // A reload that leaves the store and all three times alone keeps the running threads. A
    // changed time, say a first retry of 30000 ms instead of 60000, ends them, and new ones start
    // below.
    if (SpoolDeliveryThreads != nullptr &&
        (SpoolDeliveryThreads->Store() != snapshot.spool ||
         SpoolDeliveryThreads->Schedule().retryMs != schedule.retryMs ||
         SpoolDeliveryThreads->Schedule().retryMaxMs != schedule.retryMaxMs ||
         SpoolDeliveryThreads->Schedule().lifetimeMs != schedule.lifetimeMs)) {
        SpoolDeliveryThreads.reset();  // joins them
    }
    // Two cases end here: the policy has no spool, so any earlier threads have just been stopped,
    // or the running ones still fit.
    if (snapshot.spool == nullptr || SpoolDeliveryThreads != nullptr) {
        return;
    }
    SpoolDeliveryThreads = std::make_unique<larkpost::SpoolDelivery>(
        snapshot.spool, schedule,
        [this](const larkpost::SpooledMessage& message) { return DeliverSpooled(message); },
        [this](const larkpost::SpooledMessage& message, larkpost::SpoolEnd end,
               const larkpost::SpoolAttempt& attempt) {
            // The enum's value is the index, so SpoolEnd must stay within the array's three slots.
            // Relaxed order is enough for a plain count that publishes no other data.
            SpoolAttempts[static_cast<size_t>(end)].fetch_add(1, std::memory_order_relaxed);
            // The host's audit line tells of the accepted Send (spooled, with
            // the id); these tell what became of it.
            const std::string id = std::to_string(message.id);
            std::string line = "larkpost: spool: message " + id;
            line += end == larkpost::SpoolEnd::Delivered ? " delivered"
                    : end == larkpost::SpoolEnd::Failed  ? " failed: " + attempt.error
                                                         : " deferred: " + attempt.error;
            line += '\n';
            std::fputs(line.c_str(), stderr);
        });
    if (snapshot.submissions != nullptr) {
        // The lambda holds its own reference to the store, which therefore lives as long as the
        // housekeeping may run, even once the snapshot is gone. It is set before Start, so the
        // threads begin with it in place.
        SpoolDeliveryThreads->SetHousekeeping([this, store = snapshot.submissions](int64_t nowMs) {
            return SweepSubmissions(*store, nowMs);
        });
    }
    SpoolDeliveryThreads->Start();
}

int64_t CFormMailExtension::SweepSubmissions(larkpost::SubmissionStore& store, int64_t nowMs) {
    std::string reason;
    // Negative means the deletion failed and `reason` says why; zero, nothing expired, is not
    // logged.
    const int64_t deleted = store.DeleteExpired(nowMs, &reason);
    if (deleted != 0) {
        const std::string line =
            deleted > 0 ? "larkpost: submissions: " + std::to_string(deleted) +
                              " expired submission(s) deleted\n"
                        : "larkpost: submissions: expired ones not deleted: " + reason + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Half the shortest time a form keeps them, so that none outlives its
    // time by much; no sooner than a second, no later than the idle poll.
    int64_t again = larkpost::kSpoolIdlePollMs;
    for (const larkpost::FormDefinition& form : Live.Current()->policy.DefinedForms().All()) {
        if (form.kept.Keeps()) {
            // With forms that keep for 40000 and 10000 ms, the result is 5000, unless the idle
            // poll is shorter still.
            again = std::min(again, form.kept.KeepMs() / 2);
        }
    }
    return again;
}

void CFormMailExtension::WakeSpoolDelivery() {
    // Held across the call so that the threads can't be destroyed between the test and Wake.
    std::lock_guard<std::mutex> lock(SpoolMutex);
    if (SpoolDeliveryThreads != nullptr) {
        SpoolDeliveryThreads->Wake();
    }
}

void CFormMailExtension::StopSpoolDelivery() {
    std::unique_ptr<larkpost::SpoolDelivery> threads;
    std::unique_ptr<larkpost::WebhookDelivery> webhookThreads;
    {
        std::lock_guard<std::mutex> lock(SpoolMutex);
        // Moving the pointers out leaves null members behind, so a second call, such as the
        // destructor's after TerminateExtension, finds nothing to join.
        threads = std::move(SpoolDeliveryThreads);
        webhookThreads = std::move(WebhookDeliveryThreads);
    }
    threads.reset();  // joins them, outside the lock
    webhookThreads.reset();
}

larkpost::ParseMap CFormMailExtension::GetParseMap() const {
    return kCommandTable;
}

void CFormMailExtension::Default(CHttpServerContext* pCtxt) {
    *pCtxt << LoadHtmlPage(IDR_HTML_DEFAULT);
}
