// The Challenge command: a fresh ALTCHA challenge for a form whose bot-check
// is altcha, fetched by the widget on the form's page before it solves it.
// Never cached (each is for one post), readable by the form's own origins.
// Everything lives on this call's stack; the challenges are the snapshot's.
#include <string>

#include "gateway/bot_check_gate.h"
#include "gateway/form_answer.h"
#include "gateway/form_mail_extension.h"
#include "gateway/send_guard.h"
#include "platform/http_error_page.h"

namespace {

void WriteJsonAnswer(CHttpServerContext* pCtxt, DWORD status, const std::string& json) {
    pCtxt->SetStatusCode(status);
    pCtxt->SetContentType(larkpost::kJsonContentType);
    pCtxt->AddHeader("Cache-Control: no-store");
    *pCtxt << CString(json.c_str());
}

std::string JsonRefusal(std::string_view message) {
    std::string json = "{\"ok\":false,\"message\":";
    larkpost::AppendJsonString(&json, message);
    return json + '}';
}

}  // namespace

void CFormMailExtension::Challenge(CHttpServerContext* pCtxt, LPCTSTR form) {
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = RequestPolicy();
    const larkpost::OperatorPolicy& policy = snapshot->policy;
    const std::string_view name(form);
    const larkpost::FormDefinition* defined =
        name.empty() ? nullptr : policy.DefinedForms().Find(name);
    const std::vector<larkpost::WebOrigin>& origins =
        defined != nullptr ? defined->origins : policy.AllowedOrigins();
    // The form's origins read the answer, as they read SendForm's.
    if (!origins.empty()) {
        pCtxt->AddHeader("Vary: Origin");
        const std::optional<std::string> origin =
            larkpost::ReadServerVariable(pCtxt, "HTTP_ORIGIN");
        larkpost::WebOrigin parsed;
        if (origin && larkpost::ParseOrigin(*origin, &parsed)) {
            for (const larkpost::WebOrigin& allowed : origins) {
                if (allowed == parsed) {
                    pCtxt->AddHeader(CString("Access-Control-Allow-Origin: ") + origin->c_str());
                    break;
                }
            }
        }
    }
    const larkpost::BuiltBotCheck* check =
        snapshot->botChecks == nullptr || (!name.empty() && defined == nullptr)
            ? nullptr
            : snapshot->botChecks->For(defined);
    if (check == nullptr || check->altcha == nullptr) {
        WriteJsonAnswer(
            pCtxt, larkpost::kHttpNotFound,
            JsonRefusal(defined == nullptr && !name.empty()
                            ? "There is no form \"" + std::string(name) + "\" on this site."
                            : std::string("This form has no ALTCHA check.")));
        return;
    }
    std::string json;
    std::string reason;
    if (!check->altcha->Issue(name, larkpost::BotCheckNowMs(), &json, &reason)) {
        std::fputs(("larkpost: no ALTCHA challenge could be issued: " + reason + "\n").c_str(),
                   stderr);
        pCtxt->AddHeader(CString("Retry-After: ") +
                         std::to_string(larkpost::kBotCheckRetryAfterS).c_str());
        WriteJsonAnswer(pCtxt, larkpost::kHttpServiceUnavailable,
                        JsonRefusal("No challenge can be issued just now."));
        return;
    }
    WriteJsonAnswer(pCtxt, larkpost::kHttpOk, json);
}
