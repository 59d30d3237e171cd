/*
 * Keeps one process-wide server pointer and passes the host's two calls to the server behind it.
 * Registering and unregistering are compare-and-swap steps on that pointer, and each forwarder
 * loads it at most once per call, so one call deals with one server or with none. No exception
 * leaves either forwarder.
 */
#include "platform/extension_entry.h"

#include <atomic>

#include "platform/http_error_page.h"
#include "platform/http_server.h"

namespace larkpost {
namespace {

std::atomic<CHttpServer*> g_server{nullptr};

}  // namespace

void RegisterServer(CHttpServer* server) {
    CHttpServer* expected = nullptr;
    g_server.compare_exchange_strong(expected, server, std::memory_order_acq_rel);
}

void UnregisterServer(CHttpServer* server) {
    CHttpServer* expected = server;
    // Expecting `server` itself keeps the destructor of a server that was never registered from
    // clearing another one's entry.
    g_server.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

CHttpServer* RegisteredServer() {
    return g_server.load(std::memory_order_acquire);
}

BOOL ForwardGetExtensionVersion(HSE_VERSION_INFO* pVer) {
    CHttpServer* server = RegisteredServer();
    if (server == nullptr || pVer == nullptr) {
        return FALSE;
    }
    try {
        return server->GetExtensionVersion(pVer);
    } catch (...) {
        return FALSE;
    }
}

DWORD ForwardHttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    if (pECB == nullptr) {
        return HSE_STATUS_ERROR;
    }
    try {
        if (CHttpServer* server = RegisteredServer()) {
            return server->HttpExtensionProc(pECB);
        }
        CHttpServerContext ctxt(pECB);
        ctxt.ReplaceWithErrorPage(kHttpServerError);
        ctxt.SendResponse();
    } catch (...) {
        // Out of memory while answering: the host answers the request itself.
    }
    // Reached after an exception, and also without a server, even when the 500 page went out.
    return HSE_STATUS_ERROR;
}

}  // namespace larkpost
