// The one server instance a module's two exports forward to, and the
// forwarding itself. The first CHttpServer constructed registers itself and
// is unregistered by its destructor; an atomic pointer, written only then.
// A call that finds no instance (after unloading began) fails cleanly.
#pragma once

#include "platform/isapi.h"

class CHttpServer;

namespace larkpost {

void RegisterServer(CHttpServer* server);    // no effect when one is registered
void UnregisterServer(CHttpServer* server);  // no effect unless it is the one
CHttpServer* RegisteredServer();

// The export GetExtensionVersion: the instance's answer, or FALSE without one.
BOOL ForwardGetExtensionVersion(HSE_VERSION_INFO* pVer);

// The export HttpExtensionProc: the instance's answer; without an instance the
// request gets status 500 and the result is HSE_STATUS_ERROR.
DWORD ForwardHttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);

}  // namespace larkpost
