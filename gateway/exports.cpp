// The module's two exports, its only visible symbols. Both forward to the one
// extension object; once it is gone they fail (see platform/extension_entry.h).
#include <type_traits>

#include "platform/extension_entry.h"
#include "platform/isapi.h"

#define LARKPOST_EXPORT extern "C" __attribute__((visibility("default")))

LARKPOST_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    return larkpost::ForwardGetExtensionVersion(pVer);
}

LARKPOST_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    return larkpost::ForwardHttpExtensionProc(pECB);
}

static_assert(std::is_same_v<decltype(&GetExtensionVersion), PFN_GETEXTENSIONVERSION>);
static_assert(std::is_same_v<decltype(&HttpExtensionProc), PFN_HTTPEXTENSIONPROC>);
