/*
 * Answers one form request in the shape its sender can use: a JSON object when its Accept header
 * names kJsonContentType, else a redirect or an HTML page. The constructor settles that choice
 * once, and UseForm then puts a form's own origins and error page in force, so it has to run
 * before the answer it should affect. Refuse, RefuseGuard, Failed and Delivered write the origin
 * headers first. A failure then goes out as JSON, as a redirect to the error page if one is set,
 * or as a page, in that order of precedence. JSON failures meet in WriteJson, which builds the
 * message from kMessages and escapes it.
 */
#include "gateway/form_answer.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "gateway/bot_check_gate.h"
#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "message/mime_text.h"
#include "platform/http_error_page.h"

namespace larkpost {
namespace {

constexpr std::string_view kJsonCutMark = "\xE2\x80\xA6";  // an ellipsis
// Six ASCII characters that form a JSON escape. AppendJsonString adds them straight to its output,
// past the escaping, so the backslash is not doubled.
constexpr std::string_view kReplacementCharacter = "\\ufffd";
// What parts a message from the text inserted after it.
constexpr std::string_view kSeparator = ": ";

// The message of each page in a JSON answer, %1 and %2 its two texts.
struct PageMessage {
    UINT page;
    const char* text;
};
// MessageOf searches this table by page and falls back to a general sentence, so a new page
// without a row still gets an answer, only a vague one. A text may use %1 and %2 only in the
// meaning its callers give them: the guard's and the bot check's are seconds, Failed's are the
// error number and the server's reply.
constexpr PageMessage kMessages[] = {
    {IDR_HTML_NO_OKPAGE, "The okpage field is empty or can't be redirected to."},
    {IDR_HTML_SEND_FAILED, "Sending the mail failed (error %1): %2"},
    {IDR_HTML_NO_RECIPIENTS, "No recipient was given in to, cc or bcc."},
    {IDR_HTML_CONNECT_FAILED, "Connecting to the mail server failed (error %1): %2"},
    {IDR_HTML_NO_SERVER, "The server field is empty."},
    {IDR_HTML_NO_FROM, "The from field is empty."},
    {IDR_HTML_SERVER_REFUSED, "The mail server \"%1\" is not allowed by this site's mail policy."},
    {IDR_HTML_RECIPIENT_REFUSED, "The recipient \"%1\" is not allowed by this site's mail policy."},
    {IDR_HTML_TOO_MANY_RECIPIENTS,
     "%1 recipients were given; this site's mail policy allows at most %2."},
    {IDR_HTML_ORIGIN_REFUSED, "This form may not be posted from this page."},
    {IDR_HTML_RATE_EXCEEDED,
     "Too many mails have been sent through this form in a short while. Please try again in %1 "
     "seconds."},
    {IDR_HTML_TOO_MANY_ATTACHMENTS, "More files were attached than the %1 this site allows."},
    {IDR_HTML_ATTACHMENTS_TOO_LARGE,
     "The attached files are larger than the %1 bytes this site allows in all."},
    {IDR_HTML_FIELD_REFUSED, "The field \"%1\" can't be sent: %2."},
    {IDR_HTML_FORM_UNREADABLE, "The form's data can't be read: %1."},
    {IDR_HTML_FIELD_SET_BY_FORM,
     "This form's recipients and pages are set by the site: its field \"%1\" can't be sent "
     "with it."},
    {IDR_HTML_UNKNOWN_FORM, "There is no form \"%1\" on this site."},
    {IDR_HTML_PAGE_RECIPIENTS_OFF, "This site sends mail only through the forms it defines."},
    {IDR_HTML_BOT_CHECK_FAILED, "The form's check that it was sent by a person did not pass."},
    {IDR_HTML_BOT_CHECK_UNAVAILABLE,
     "The form's check that it was sent by a person can't be made just now. Please try again in "
     "%1 seconds."},
    {IDR_HTML_SHARED_STATE_DOWN,
     "This site can't count its mails just now. No mail was sent. Please try again in %1 "
     "seconds."},
    {IDR_HTML_SPOOL_FAILED,
     "Your message can't be accepted just now; it was not kept. Please try again later."},
};

// Send's own pages, which go out as Send writes them: no placeholders, 200.
bool IsFixedSendPage(UINT page) {
    return page == IDR_HTML_NO_OKPAGE || page == IDR_HTML_NO_RECIPIENTS ||
           page == IDR_HTML_NO_SERVER || page == IDR_HTML_NO_FROM;
}

// Pages Send answers with too, with Send's status.
bool IsSendPage(UINT page) {
    // Refuse leaves the HTTP status alone for these when it writes HTML. A JSON answer for the
    // same page still carries JsonStatusOf.
    return IsFixedSendPage(page) || page == IDR_HTML_SERVER_REFUSED ||
           page == IDR_HTML_RECIPIENT_REFUSED || page == IDR_HTML_TOO_MANY_RECIPIENTS ||
           page == IDR_HTML_SEND_FAILED || page == IDR_HTML_CONNECT_FAILED;
}

// At most kMaxEchoedValueBytes of an inserted text, cut before a character
// that would straddle the bound, and the mark when it was cut.
std::string CutText(std::string_view text) {
    if (text.size() <= kMaxEchoedValueBytes) {
        return std::string(text);
    }
    // The text is longer than the bound here, so text[end] can be read. Bytes of the form 10xxxxxx
    // continue a UTF-8 character: if the bound falls on the A9 of C3 A9, end steps back to C3 and
    // the whole character is left out. The mark is added on top of the bound.
    size_t end = kMaxEchoedValueBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + std::string(kJsonCutMark);
}

// Fills the pattern in one pass and never scans inserted text again, so a "%2" inside a submitted
// value stays as it is. Each insertion is cut on its own.
std::string MessageOf(UINT page, std::string_view first, std::string_view second) {
    const char* pattern = "The form was refused.";
    for (const PageMessage& message : kMessages) {
        if (message.page == page) {
            pattern = message.text;
        }
    }
    std::string text;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
            // With an empty %2, "Sending the mail failed (error 5): " loses its last two
            // characters and ends at the closing parenthesis.
            const std::string_view inserted = p[1] == '1' ? first : second;
            // "...: " before an empty text (a server's empty reply) says nothing.
            if (inserted.empty() && text.size() >= kSeparator.size() &&
                text.compare(text.size() - kSeparator.size(), kSeparator.size(), kSeparator) == 0) {
                text.erase(text.size() - kSeparator.size());
            }
            text += CutText(inserted);
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

}  // namespace

bool AcceptsJson(std::string_view accept) {
    while (!accept.empty()) {
        const size_t comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
        const size_t semicolon = range.find(';');
        std::string_view type = range.substr(0, semicolon);
        // The leading semicolon is kept, because the loop below finds each parameter by the
        // semicolon before it.
        std::string_view parameters =
            semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon);
        while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) {
            type.remove_prefix(1);
        }
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) {
            type.remove_suffix(1);
        }
        if (type.size() != std::strlen(kJsonContentType) ||
            strncasecmp(type.data(), kJsonContentType, type.size()) != 0) {
            continue;
        }
        // q=0 (or 0.0, 0.000) refuses it.
        bool refused = false;
        for (size_t at = parameters.find(';'); at != std::string_view::npos;
             at = parameters.find(';', at + 1)) {
            // For the last parameter the inner find gives npos; the length is then far too large
            // and substr stops at the end of the text.
            std::string_view parameter =
                parameters.substr(at + 1, parameters.find(';', at + 1) - at - 1);
            while (!parameter.empty() && parameter.front() == ' ') {
                parameter.remove_prefix(1);
            }
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
                parameter[1] == '=') {
                const std::string_view q = parameter.substr(2);
                // "0.000" holds nothing but zeros, dots and blanks and so refuses; "0.5" has a 5
                // and does not. An empty q refuses nothing.
                refused = !q.empty() && q.find_first_not_of("0. ") == std::string_view::npos;
            }
        }
        // A refused range doesn't end the search, as a later one may still accept JSON.
        if (!refused) {
            return true;
        }
    }
    return false;
}

void AppendJsonString(std::string* out, std::string_view text) {
    *out += '"';
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8SequenceAt(text, at);
        // Only one byte is skipped, so reading resumes at the next one: a stray FF before "a"
        // becomes the replacement escape followed by "a".
        if (length == 0) {
            *out += kReplacementCharacter;
            ++at;
            continue;
        }
        const char ch = text[at];
        const unsigned char byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            *out += '\\';
            *out += ch;
        } else if (ch == '\n') {
            *out += "\\n";
        } else if (ch == '\r') {
            *out += "\\r";
        } else if (ch == '\t') {
            *out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            *out += escaped;
        } else {
            out->append(text.substr(at, length));
        }
        at += length;
    }
    *out += '"';
}

// The status for JSON failures, and for the HTML pages of Refuse that Send doesn't share. Pages
// not listed count as a fault in the form itself and get kHttpBadRequest, among them a missing
// recipient or an unreadable body.
DWORD JsonStatusOf(UINT page) {
    switch (page) {
        case IDR_HTML_SEND_FAILED:
        case IDR_HTML_CONNECT_FAILED:
            return kHttpBadGateway;
        case IDR_HTML_RATE_EXCEEDED:
            return kHttpTooManyRequests;
        case IDR_HTML_SERVER_REFUSED:
        case IDR_HTML_RECIPIENT_REFUSED:
        case IDR_HTML_TOO_MANY_RECIPIENTS:
        case IDR_HTML_ORIGIN_REFUSED:
        case IDR_HTML_TOO_MANY_ATTACHMENTS:
        case IDR_HTML_ATTACHMENTS_TOO_LARGE:
        case IDR_HTML_PAGE_RECIPIENTS_OFF:
        case IDR_HTML_BOT_CHECK_FAILED:
            return kHttpForbidden;
        case IDR_HTML_SPOOL_FAILED:
        case IDR_HTML_BOT_CHECK_UNAVAILABLE:
        case IDR_HTML_SHARED_STATE_DOWN:
            return kHttpServiceUnavailable;
        case IDR_HTML_UNKNOWN_FORM:
            return kHttpNotFound;
        default:
            return kHttpBadRequest;
    }
}

// Keeps a pointer to the policy's origin list, so the policy must outlive this object or its use
// before UseForm. A missing Accept header reads as empty and means HTML. Origin is fetched only
// for JSON and only if the requester brought none; Host serves IsUnreadableByCaller alone.
FormAnswer::FormAnswer(CHttpServerContext* pCtxt, const OperatorPolicy& policy,
                       const SendRequester& requester)
    : m_pCtxt(pCtxt), m_origins(&policy.AllowedOrigins()), m_origin(requester.origin) {
    m_json = AcceptsJson(ReadServerVariable(pCtxt, "HTTP_ACCEPT").value_or(""));
    if (m_json) {
        if (!m_origin) {
            m_origin = ReadServerVariable(pCtxt, "HTTP_ORIGIN");
        }
        m_host = ReadServerVariable(pCtxt, "HTTP_HOST");
    }
}

// Replaces the policy's origins rather than adding to them. The list is held by pointer, so the
// form must live until the answer is written.
void FormAnswer::UseForm(const FormDefinition& form) {
    m_origins = &form.origins;
    m_errorpage = form.errorpage;
}

// Compares parsed origins, not their text. A missing Origin, one that doesn't parse, or an empty
// list gives false.
bool FormAnswer::AllowsCallerOrigin() const {
    WebOrigin origin;
    if (!m_origin || !ParseOrigin(*m_origin, &origin)) {
        return false;
    }
    for (const WebOrigin& allowed : *m_origins) {
        if (allowed == origin) {
            return true;
        }
    }
    return false;
}

// True when a script's browser would withhold the JSON answer from it. HTML answers and requests
// without an Origin give false.
bool FormAnswer::IsUnreadableByCaller() const {
    if (!m_json || !m_origin || AllowsCallerOrigin()) {
        return false;
    }
    // A page of the gateway's own origin reads any answer: its Origin names
    // the Host it posted to.
    WebOrigin origin;
    WebOrigin own;
    // Host carries no scheme, so the Origin's own is borrowed for the comparison. If either
    // doesn't parse, or there is no Host, the answer counts as unreadable.
    if (m_host && ParseOrigin(*m_origin, &origin) &&
        ParseOrigin(origin.scheme + "://" + *m_host, &own) && own == origin) {
        return false;
    }
    return true;
}

void FormAnswer::WriteOriginHeaders() {
    if (m_origins->empty()) {
        return;
    }
    // Sent even when the caller's origin is not allowed: the answer differs by Origin, and a
    // shared cache must not hand one origin's copy to another.
    m_pCtxt->AddHeader("Vary: Origin");
    if (AllowsCallerOrigin()) {
        // As the browser sent it, which ParseOrigin found free of any byte
        // that could end the line.
        m_pCtxt->AddHeader(CString("Access-Control-Allow-Origin: ") + m_origin->c_str());
    }
}

void FormAnswer::Redirect(const std::string& url) {
    DWORD length = static_cast<DWORD>(url.size());
    m_pCtxt->ServerSupportFunction(HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>(url.c_str()),
                                   &length, nullptr);
}

// True means the answer has been written and the caller must return. JSON callers are never
// redirected, since they expect the object.
bool FormAnswer::RedirectFailure() {
    if (m_json || m_errorpage.empty()) {
        return false;
    }
    Redirect(m_errorpage);
    return true;
}

void FormAnswer::WriteJson(DWORD status, UINT page, DWORD error, std::string_view first,
                           std::string_view second) {
    std::string json = "{\"ok\":false,\"page\":" + std::to_string(page) +
                       ",\"error\":" + std::to_string(error) + ",\"message\":";
    // MessageOf cuts the inserted texts before they are escaped, so a cut can't split an escape
    // sequence, and a quote in a submitted value can't end the JSON string.
    AppendJsonString(&json, MessageOf(page, first, second));
    json += '}';
    m_pCtxt->SetStatusCode(status);
    m_pCtxt->SetContentType(kJsonContentType);
    *m_pCtxt << CString(std::move(json));
}

void FormAnswer::Refuse(UINT page, const CString& first, const CString& second) {
    WriteOriginHeaders();
    if (RedirectFailure()) {
        return;
    }
    if (m_json) {
        WriteJson(JsonStatusOf(page), page, 0, first.View(), second.View());
        return;
    }
    if (!IsSendPage(page)) {
        m_pCtxt->SetStatusCode(JsonStatusOf(page));
    }
    *m_pCtxt << (IsFixedSendPage(page) ? LoadHtmlPage(page) : FormatHtmlPage(page, first, second));
}

void FormAnswer::RefuseGuard(const GuardVerdict& verdict) {
    WriteOriginHeaders();
    if (RedirectFailure()) {
        return;
    }
    if (!m_json) {
        WriteGuardRefusal(m_pCtxt, verdict);
        return;
    }
    // Passed as %1 for every verdict; a message without that placeholder simply ignores it.
    const std::string seconds = std::to_string(verdict.retryAfterS);
    if (verdict.page == IDR_HTML_RATE_EXCEEDED || verdict.page == IDR_HTML_SHARED_STATE_DOWN) {
        m_pCtxt->AddHeader(CString("Retry-After: ") + seconds.c_str());
    }
    WriteJson(JsonStatusOf(verdict.page), verdict.page, 0, seconds, "");
}

void FormAnswer::RefuseBotCheck(bool unavailable) {
    if (!unavailable) {
        Refuse(IDR_HTML_BOT_CHECK_FAILED);
        return;
    }
    const std::string seconds = std::to_string(kBotCheckRetryAfterS);
    // Added before Refuse, which writes the answer, so it accompanies the JSON, the redirect and
    // the page alike.
    m_pCtxt->AddHeader(CString("Retry-After: ") + seconds.c_str());
    Refuse(IDR_HTML_BOT_CHECK_UNAVAILABLE, CString(seconds.c_str()));
}

// Unlike Refuse, sets a status on an HTML page only for IDR_HTML_SPOOL_FAILED. The error number is
// shown as signed in the page and in the JSON message.
void FormAnswer::Failed(UINT page, DWORD error, const CString& reply) {
    WriteOriginHeaders();
    if (m_json) {
        FailedAsJson(page, error, reply);
    } else if (!RedirectFailure()) {
        if (page == IDR_HTML_SPOOL_FAILED) {
            m_pCtxt->SetStatusCode(kHttpServiceUnavailable);
        }
        CString number;
        number.Format("%d", static_cast<int>(error));
        *m_pCtxt << FormatHtmlPage(page, number, reply);
    }
}

void FormAnswer::FailedAsJson(UINT page, DWORD error, const CString& reply) {
    WriteJson(JsonStatusOf(page), page, error, std::to_string(static_cast<int>(error)),
              reply.View());
}

// JSON takes precedence over okpage. okpage must not be null; an empty one selects the built-in
// page instead of a redirect.
void FormAnswer::Delivered(const char* okpage) {
    WriteOriginHeaders();
    if (m_json) {
        m_pCtxt->SetContentType(kJsonContentType);
        *m_pCtxt << "{\"ok\":true}";
        return;
    }
    if (*okpage == '\0') {
        *m_pCtxt << LoadHtmlPage(IDR_HTML_FORM_SENT);
        return;
    }
    Redirect(okpage);
}

}  // namespace larkpost
