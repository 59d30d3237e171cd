// How SendForm answers one request: with Send's pages and redirect, or, when
// the request's Accept names application/json, with a JSON object a page's
// fetch() can show ({"ok":true}, or {"ok":false,"page":N,"error":E,
// "message":"..."} with 400, 403, 404, 429, 502 or 503). With allow-origin set
// (the global list, or the named form's), an answer to a listed origin names
// it in Access-Control-Allow-Origin. A named form's okpage and errorpage are
// where an HTML post is sent. Lives on the stack of one request; its thread
// only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/policy/operator_policy.h"
#include "gateway/send_guard.h"
#include "platform/cstring.h"
#include "platform/server_context.h"

namespace larkpost {

constexpr const char* kJsonContentType = "application/json";

// Whether an Accept header names application/json (any letter case), with a
// q other than 0. "*/*" and "application/*" do not: a plain form post
// accepts everything and gets pages.
bool AcceptsJson(std::string_view accept);

// Appends `text` to `out` as a JSON string, quotes included: the quote, the
// backslash and every control character escaped, and each byte that is not
// part of valid UTF-8 replaced by U+FFFD, so the result is always valid JSON.
void AppendJsonString(std::string* out, std::string_view text);

// The HTTP status of a refusal or failure with `page` in a JSON answer:
// 400 for the form's own errors, 403 for the policy's and the origin's
// refusals, 404 for a form not defined, 429 for a rate, 502 for the mail
// server's failures.
DWORD JsonStatusOf(UINT page);

class FormAnswer {
  public:
    // Reads the request's Accept, and its Origin and Host for a JSON answer.
    // Each answer adds Access-Control-Allow-Origin (and Vary: Origin) when
    // the origins that judge it are listed and the request's is one.
    FormAnswer(CHttpServerContext* pCtxt, const OperatorPolicy& policy,
               const SendRequester& requester);
    FormAnswer(const FormAnswer&) = delete;
    FormAnswer& operator=(const FormAnswer&) = delete;

    bool IsJson() const { return m_json; }

    // From here on `form` (which outlives this answer) judges: its origins
    // for the header, its errorpage for an HTML post's refusals and failures.
    void UseForm(const FormDefinition& form);

    // Whether a fetch() could not read this JSON answer: the request names an
    // Origin other than the gateway's own (its Host) and the answer would
    // carry no Access-Control-Allow-Origin for it. Such a Send is refused
    // before anything goes, so that no caller is told "failed" for a mail
    // that went out.
    bool IsUnreadableByCaller() const;

    // A refusal with `page`, its placeholders filled from `first` and
    // `second` (untrusted: escaped for HTML or JSON, cut to 256 bytes). As a
    // page: Send's status for Send's pages (200), else the JSON's status.
    void Refuse(UINT page, const CString& first = CString(), const CString& second = CString());
    // An origin or rate refusal as the guard judged it: 403, or 429 with
    // Retry-After.
    void RefuseGuard(const GuardVerdict& verdict);
    // A post whose bot check failed: page 133 with 403; or, when the check
    // could not be made (`unavailable`), page 134 with 503 and Retry-After
    // (kBotCheckRetryAfterS).
    void RefuseBotCheck(bool unavailable);
    // A failed connection (111) or delivery (108) with the error number and
    // the mail server's reply (untrusted): as JSON with 502 (FailedAsJson),
    // the redirect to the form's errorpage, or as a page as Send writes it.
    void Failed(UINT page, DWORD error, const CString& reply);
    void FailedAsJson(UINT page, DWORD error, const CString& reply);
    // Delivered (or a honeypot's catch, answered alike): the redirect to
    // `okpage`, or {"ok":true}; for an HTML post with an empty `okpage` (a
    // form that names none), page 132.
    void Delivered(const char* okpage);

  private:
    void WriteJson(DWORD status, UINT page, DWORD error, std::string_view first,
                   std::string_view second);
    // Vary and Access-Control-Allow-Origin, before the first answer's line.
    void WriteOriginHeaders();
    bool AllowsCallerOrigin() const;
    void Redirect(const std::string& url);
    // An HTML post's failure when the form names an errorpage: the redirect
    // to it, true; false (nothing written) otherwise.
    bool RedirectFailure();

    CHttpServerContext* m_pCtxt;
    bool m_json = false;
    const std::vector<WebOrigin>* m_origins;  // the list that judges; empty: none listed
    std::optional<std::string> m_origin;      // the request's Origin header
    std::optional<std::string> m_host;        // its Host, for a JSON answer
    std::string m_errorpage;
};

}  // namespace larkpost
