// A small extension with a test-only command table, to drive the dispatch
// without the gateway's commands. Its handlers echo what they were given.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "platform/http_server.h"

namespace larkpost {

class TestServer : public CHttpServer {
  public:
    TestServer() : CHttpServer('&') {}

    ParseMap GetParseMap() const override;

    void Default(CHttpServerContext* ctxt) { *ctxt << "default"; }

    void Two(CHttpServerContext* ctxt, LPCTSTR alpha, LPCTSTR beta) {
        *ctxt << "[" << alpha << "][" << beta << "]";
    }

    void Throw(CHttpServerContext* ctxt) {
        *ctxt << "written before the failure";
        throw std::runtime_error("handler failed");
    }

    // A body command: reads the body itself and echoes it, with a type and
    // the status the query's case chose ("Upload" 200, "UPLOAD" 403).
    void Upload(CHttpServerContext* ctxt) {
        CString storage;
        std::string_view body;
        if (!ctxt->ReadRequestBody(storage, body)) {
            *ctxt << "short";
            return;
        }
        if (std::strcmp(ctxt->m_pECB->lpszQueryString, "UPLOAD") == 0) {
            ctxt->SetStatusCode(403);
            ctxt->AddHeader("X-Seen: yes");
        }
        ctxt->SetContentType("text/plain");
        *ctxt << "<" << CString(body) << ">";
    }

    void Redirect(CHttpServerContext* ctxt, LPCTSTR url) {
        DWORD length = static_cast<DWORD>(std::strlen(url));
        ctxt->ServerSupportFunction(HSE_REQ_SEND_URL_REDIRECT_RESP, const_cast<char*>(url), &length,
                                    nullptr);
    }
};

}  // namespace larkpost
