/*
 * Takes one request from the control block to its answer. HttpExtensionProc builds the request's
 * context, asks InitInstance, takes the parameter text from the query or the body and has
 * ChooseCommand split off the command name; CallFunction then finds the entry, binds its
 * parameters and runs the handler. The page waits in the context until SendResponse at the end, so
 * a failure before that can still swap it for an error page.
 */
#include "platform/http_server.h"

#include <strings.h>

#include "platform/extension_entry.h"
#include "platform/http_error_page.h"
#include "platform/parameter_text.h"

namespace {

constexpr const char* kParameterTextTail = " \r\n";  // cut from the end of a parameter text

std::string_view OrEmpty(const char* text) {
    // A string_view must not be built from a null pointer, so a text the host left null becomes an
    // empty one.
    return text != nullptr ? std::string_view(text) : std::string_view();
}

bool IsMethod(const char* method, const char* name) {
    return method != nullptr && strcasecmp(method, name) == 0;
}

}  // namespace

CHttpServer::CHttpServer(char delimiter) : m_cTokenDelimiter(delimiter) {
    larkpost::RegisterServer(this);
}

CHttpServer::~CHttpServer() {
    larkpost::UnregisterServer(this);
}

CString CHttpServer::GetTitle() const {
    return CString();
}

BOOL CHttpServer::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    // 2 and 0 pack into 0x00020000, the major number in the high word.
    pVer->dwExtensionVersion = MakeExtensionVersion(HSE_VERSION_MAJOR, HSE_VERSION_MINOR);
    pVer->lpszExtensionDesc[0] = '\0';
    return TRUE;
}

larkpost::ParseMap CHttpServer::GetParseMap() const {
    return {};
}

int CHttpServer::CallFunction(CHttpServerContext* pCtxt, std::string_view parameters,
                              const CString& command) {
    const larkpost::ParseMap map = GetParseMap();
    const larkpost::ParseMapEntry* entry = command.IsEmpty()
                                               ? larkpost::FindDefaultCommand(map)
                                               : larkpost::FindCommand(map, command.View());
    // An entry without a handler is treated like an unknown name.
    if (entry == nullptr || entry->handler == nullptr) {
        return callBadCommand;
    }
    std::vector<CString> values;
    const int bound = larkpost::BindParameters(*entry, parameters, m_cTokenDelimiter, values);
    if (bound != callOK) {
        return bound;
    }
    std::vector<LPCTSTR> texts;
    texts.reserve(values.size());
    for (const CString& value : values) {
        // These pointers refer into `values`, which no longer changes and lives until the handler
        // returns; a handler that needs a text for longer must copy it.
        texts.push_back(value.GetString());
    }
    entry->handler(*this, pCtxt, texts.data());
    return callOK;
}

void CHttpServer::OnParseError(CHttpServerContext* pCtxt, int error) {
    pCtxt->ReplaceWithErrorPage(error == callBadCommand ? larkpost::kHttpNotImplemented
                                                        : larkpost::kHttpBadRequest);
}

DWORD CHttpServer::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    if (pECB == nullptr) {
        return HSE_STATUS_ERROR;
    }
    try {
        CHttpServerContext ctxt(pECB);
        // If an override returns null, the context keeps the stream pointer it was constructed
        // with.
        if (std::unique_ptr<CHtmlStream> stream = ConstructStream()) {
            ctxt.m_pStream = std::move(stream);
        }
        DWORD result = HSE_STATUS_SUCCESS;
        const bool isGet = IsMethod(pECB->lpszMethod, "GET");
        const bool isPost = IsMethod(pECB->lpszMethod, "POST");
        // `text` may point into this storage, so it has to live until CallFunction has returned.
        CString storage;  // the body when the host did not hand it over whole
        std::string_view text;
        // Chosen by the query text alone, because the body is still unread here; null for any
        // method but POST.
        const larkpost::ParseMapEntry* bodyCommand =
            isPost ? larkpost::FindBodyCommand(GetParseMap(), OrEmpty(pECB->lpszQueryString))
                   : nullptr;
        if (!InitInstance(&ctxt)) {
            ctxt.ReplaceWithErrorPage(larkpost::kHttpServerError);
            result = HSE_STATUS_ERROR;
        } else if (bodyCommand != nullptr) {
            // The handler reads the body itself, in whatever encoding it takes.
            try {
                // No parameters are bound on this path, so the handler gets null in place of the
                // array and must not read it.
                bodyCommand->handler(*this, &ctxt, nullptr);
            } catch (...) {
                ctxt.ReplaceWithErrorPage(larkpost::kHttpServerError);
                result = HSE_STATUS_ERROR;
            }
        } else if (isPost && !ctxt.ReadRequestBody(storage, text)) {
            // The client went away or sent less than it announced: the fields
            // are incomplete, so no command runs on them.
            ctxt.ReplaceWithErrorPage(larkpost::kHttpBadRequest);
            result = HSE_STATUS_ERROR;
        } else if (isGet || isPost) {
            if (isGet) {
                text = OrEmpty(pECB->lpszQueryString);
            }
            // A zero byte in the text is refused with its parameter below,
            // never taken as the text's end.
            const size_t kept = text.find_last_not_of(kParameterTextTail);
            // For "a=1 \r\n" the last kept index is 2, so three characters stay; a text of nothing
            // but blanks and line ends gives npos and becomes empty.
            text = text.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
            const larkpost::CommandChoice choice = larkpost::ChooseCommand(
                text, isPost, OrEmpty(pECB->lpszQueryString), m_cTokenDelimiter);
            try {
                const int called = CallFunction(&ctxt, choice.parameters, choice.command);
                if (called != callOK) {
                    // `result` stays HSE_STATUS_SUCCESS, since a refused command is still an
                    // answered request.
                    OnParseError(&ctxt, called);
                }
            } catch (...) {
                ctxt.ReplaceWithErrorPage(larkpost::kHttpServerError);
                result = HSE_STATUS_ERROR;
            }
        }
        // A method other than GET or POST runs no command; once InitInstance accepts it, the
        // context is sent as it stands.
        if (!ctxt.SendResponse()) {
            result = HSE_STATUS_ERROR;
        }
        return result;
    } catch (...) {
        // Nothing could be answered (memory ran out while answering): the host
        // answers the request itself.
        return HSE_STATUS_ERROR;
    }
}

std::unique_ptr<CHtmlStream> CHttpServer::ConstructStream() {
    return std::make_unique<CHtmlStream>();
}

BOOL CHttpServer::InitInstance(CHttpServerContext* /*pCtxt*/) {
    return TRUE;
}
