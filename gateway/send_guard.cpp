// Origin and rate checks of a Send, and reading its sender from the host.
#include "gateway/send_guard.h"

#include <cstring>
#include <memory>

#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "platform/http_error_page.h"
#include "platform/last_error.h"
#include "platform/ticks.h"

namespace larkpost {
namespace {

constexpr DWORD kSmallVariableBytes = 256;  // most variables fit without a second call

// The server variable `name`, or nullopt when the host has none (or an empty
// one, or one larger than kMaxServerVariableBytes).
std::optional<std::string> ReadVariable(CHttpServerContext* pCtxt, const char* name) {
    // The first call uses the stack buffer, so a short variable costs one host call and no
    // allocation for the read. GetServerVariable rewrites `size`: the bytes written on success,
    // the bytes needed when the buffer is too small.
    char small[kSmallVariableBytes];
    DWORD size = sizeof small;
    std::string value;
    if (pCtxt->GetServerVariable(const_cast<LPSTR>(name), small, &size)) {
        // strnlen drops the terminator that the host may count in `size`, and the min keeps the
        // scan inside the buffer.
        value.assign(small, strnlen(small, std::min<DWORD>(size, sizeof small)));
    } else {
        // Only a plain "buffer too small" leads to a second call, and only for a size that makes
        // sense. A needed size of 300 goes on; 70000 is over the 65536 limit and answers nullopt
        // before anything is allocated.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= sizeof small ||
            size > kMaxServerVariableBytes) {
            return std::nullopt;
        }
        value.resize(size);
        // The second call overwrites its size argument, so `size` stays as the true length of
        // `value` and bounds the scan below.
        DWORD again = size;
        if (!pCtxt->GetServerVariable(const_cast<LPSTR>(name), value.data(), &again)) {
            return std::nullopt;
        }
        value.resize(strnlen(value.data(), std::min<DWORD>(again, size)));
    }
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> ReadServerVariable(CHttpServerContext* pCtxt, const char* name) {
    return ReadVariable(pCtxt, name);
}

SendRequester ReadSendRequester(CHttpServerContext* pCtxt, const OperatorPolicy& policy) {
    SendRequester requester;
    const std::string peer = ReadVariable(pCtxt, "REMOTE_ADDR").value_or("-");
    // Without trusted proxies the connection's address is the client, and X-Forwarded-For is not
    // even read.
    if (policy.TrustedProxies().empty()) {
        requester.client = peer;
    } else {
        // An absent front variable compares unequal to "http", so `forwarded` stays empty and the
        // header cannot influence the address.
        const bool overHttp = ReadVariable(pCtxt, HSE_LARKPOST_FRONT_VARIABLE) == "http";
        const std::string forwarded =
            overHttp ? ReadVariable(pCtxt, "HTTP_X_FORWARDED_FOR").value_or("") : "";
        requester.client = ResolveClientAddress(peer, forwarded, overHttp, policy.TrustedProxies());
    }
    // When no origins are listed both stay nullopt, and JudgePublicSend then leaves its headers at
    // their defaults.
    if (policy.ListsAnyOrigin()) {
        requester.origin = ReadVariable(pCtxt, "HTTP_ORIGIN");
        requester.referer = ReadVariable(pCtxt, "HTTP_REFERER");
    }
    return requester;
}

// The origin is judged before the limiter is asked, so a post refused for its origin uses up none
// of the client's or the module's rate.
GuardVerdict JudgePublicSend(const OperatorPolicy& policy, SendRateLimiter* limiter,
                             const SendRequester& requester, const FormDefinition* form) {
    OriginHeaders headers;
    if (requester.origin) {
        headers.origin = *requester.origin;
    }
    if (requester.referer) {
        headers.referer = *requester.referer;
    }
    // A form's list replaces the global one; the two are never merged. The missing-origin setting
    // is the policy's in both cases.
    const std::vector<WebOrigin>& origins = form ? form->origins : policy.AllowedOrigins();
    if (JudgeOrigin(origins, policy.AllowsMissingOrigin(), headers) != OriginVerdict::kAllowed) {
        return {IDR_HTML_ORIGIN_REFUSED, 0};
    }
    if (limiter != nullptr) {
        const int64_t waitS =
            limiter->Take(ClientRateKey(requester.client), MonotonicMs(),
                          form ? std::string_view(form->name) : std::string_view());
        // Tested ahead of the general wait, so that this special value is answered with its own
        // page and a fixed retry time and not read as a number of seconds.
        if (waitS == kSharedStateUnavailable) {
            return {IDR_HTML_SHARED_STATE_DOWN, kSharedStateRetryAfterS};
        }
        if (waitS > 0) {
            return {IDR_HTML_RATE_EXCEEDED, waitS};
        }
    }
    return {};
}

void WriteGuardRefusal(CHttpServerContext* pCtxt, const GuardVerdict& verdict) {
    if (verdict.page == IDR_HTML_ORIGIN_REFUSED) {
        pCtxt->SetStatusCode(kHttpForbidden);
        *pCtxt << LoadHtmlPage(IDR_HTML_ORIGIN_REFUSED);
    } else if (verdict.page == IDR_HTML_RATE_EXCEEDED ||
               verdict.page == IDR_HTML_SHARED_STATE_DOWN) {
        CString seconds;
        seconds.Format("%lld", static_cast<long long>(verdict.retryAfterS));
        // Both pages carry Retry-After. They differ in status: 429 puts the limit on the client's
        // side, 503 on the gateway's.
        pCtxt->SetStatusCode(verdict.page == IDR_HTML_RATE_EXCEEDED ? kHttpTooManyRequests
                                                                    : kHttpServiceUnavailable);
        pCtxt->AddHeader("Retry-After: " + seconds);
        *pCtxt << FormatHtmlPage(verdict.page, seconds, CString());
    }
}

UINT GuardPublicSend(CHttpServerContext* pCtxt, const OperatorPolicy& policy,
                     SendRateLimiter* limiter, const SendRequester& requester) {
    // No form is passed, so the global origins apply and the limiter gets an empty form name.
    const GuardVerdict verdict = JudgePublicSend(policy, limiter, requester);
    if (verdict.page != 0) {
        WriteGuardRefusal(pCtxt, verdict);
    }
    return verdict.page;
}

std::unique_ptr<SendRateLimiter> MakeSendRateLimiter(const OperatorPolicy& policy,
                                                     std::shared_ptr<SharedSendRates> shared) {
    std::vector<FormSendRate> formRates;
    // Only forms with a rate of their own are handed over.
    for (const FormDefinition& form : policy.DefinedForms().All()) {
        if (form.ownRate) {
            formRates.push_back({form.name, form.clientRate});
        }
    }
    // A rate set on a single form is enough to need a limiter, even when both global rates are
    // unset.
    if (!policy.ClientSendRate().IsSet() && !policy.TotalSendRate().IsSet() && formRates.empty()) {
        return nullptr;
    }
    auto limiter = std::make_unique<SendRateLimiter>(
        policy.ClientSendRate(), policy.TotalSendRate(), kMaxTrackedClients, std::move(formRates));
    // The store is attached before the limiter is returned, so no Send can be counted in local
    // buckets first.
    if (shared != nullptr) {
        limiter->UseSharedStore(std::move(shared), policy.SharedState().Down());
    }
    return limiter;
}

}  // namespace larkpost
