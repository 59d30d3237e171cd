// How SendForm answers one request: with Send's pages and redirect, or, when
// the request's Accept names application/json, with a JSON object a page's
// fetch() can show ({"ok":true}, or {"ok":false,"page":N,"error":E,
// "message":"..."} with 400, 403, 429 or 502). With allow-origin set, an
// answer to a listed origin names it in Access-Control-Allow-Origin. Lives
// on the stack of one request; its thread only.
#pragma once

#include <string>
#include <string_view>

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
// refusals, 429 for a rate, 502 for the mail server's failures.
DWORD JsonStatusOf(UINT page);

class FormAnswer {
  public:
    // Reads the request's Accept; adds Access-Control-Allow-Origin (and
    // Vary: Origin) when the policy lists origins and the request's is one.
    FormAnswer(CHttpServerContext* pCtxt, const OperatorPolicy& policy,
               const SendRequester& requester);
    FormAnswer(const FormAnswer&) = delete;
    FormAnswer& operator=(const FormAnswer&) = delete;

    bool IsJson() const { return m_json; }

    // A refusal with `page`, its placeholders filled from `first` and
    // `second` (untrusted: escaped for HTML or JSON, cut to 256 bytes). As a
    // page: Send's status for Send's pages (200), else the JSON's status.
    void Refuse(UINT page, const CString& first = CString(), const CString& second = CString());
    // An origin or rate refusal as the guard judged it: 403, or 429 with
    // Retry-After.
    void RefuseGuard(const GuardVerdict& verdict);
    // A failed connection (111) or delivery (108) with the error number and
    // the mail server's reply (untrusted), as JSON with 502; as a page, the
    // extension's WriteErrorPage writes it as Send's.
    void FailedAsJson(UINT page, DWORD error, const CString& reply);
    // Delivered (or a honeypot's catch, answered alike): the redirect to
    // `okpage`, or {"ok":true}.
    void Delivered(const char* okpage);

  private:
    void WriteJson(DWORD status, UINT page, DWORD error, std::string_view first,
                   std::string_view second);

    CHttpServerContext* m_pCtxt;
    bool m_json = false;
};

}  // namespace larkpost
