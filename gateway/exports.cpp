// The module's exports, its only visible symbols: the two ISAPI entry points,
// the optional TerminateExtension, and Larkpost's policy loader, queue
// commands and spool status. All forward to the one extension object; once
// it is gone they fail (see platform/extension_entry.h).
#include <cstring>
#include <string>
#include <type_traits>

#include "gateway/form_mail_extension.h"
#include "platform/extension_entry.h"
#include "platform/isapi.h"
#include "platform/last_error.h"

#define LARKPOST_EXPORT extern "C" __attribute__((visibility("default")))

LARKPOST_EXPORT BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    return larkpost::ForwardGetExtensionVersion(pVer);
}

LARKPOST_EXPORT DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
    return larkpost::ForwardHttpExtensionProc(pECB);
}

LARKPOST_EXPORT BOOL WINAPI TerminateExtension(DWORD /*dwFlags*/) {
    // The spool's delivery threads end here, while the module's code is
    // still mapped; what they have not sent stays in the spool.
    if (auto* extension = dynamic_cast<CFormMailExtension*>(larkpost::RegisteredServer())) {
        extension->StopSpoolDelivery();
    }
    return TRUE;
}

LARKPOST_EXPORT BOOL WINAPI LarkpostLoadPolicy(LPCSTR lpszPolicyFile, DWORD dwFlags) {
    auto* extension = dynamic_cast<CFormMailExtension*>(larkpost::RegisteredServer());
    if (extension == nullptr || lpszPolicyFile == nullptr || *lpszPolicyFile == '\0' ||
        (dwFlags != HSE_LARKPOST_POLICY_CHECK && dwFlags != HSE_LARKPOST_POLICY_APPLY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return extension->LoadPolicy(lpszPolicyFile, dwFlags == HSE_LARKPOST_POLICY_APPLY);
    } catch (...) {
        return FALSE;  // out of memory: the policy in force stays
    }
}

static_assert(std::is_same_v<decltype(&GetExtensionVersion), PFN_GETEXTENSIONVERSION>);
static_assert(std::is_same_v<decltype(&HttpExtensionProc), PFN_HTTPEXTENSIONPROC>);
LARKPOST_EXPORT DWORD WINAPI LarkpostQueue(LPCSTR lpszCommand, LPSTR lpszReply,
                                           LPDWORD lpdwSize) {
    auto* extension = dynamic_cast<CFormMailExtension*>(larkpost::RegisteredServer());
    if (extension == nullptr || lpszCommand == nullptr || lpdwSize == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // A reply too long for the caller's buffer waits here for the caller's
    // second call with the same command, which takes it as it was: the
    // command does not run twice (an export is not read twice, a delete
    // not tried again). Any other command drops it.
    struct Unfetched {
        std::string command;
        std::string reply;
        DWORD error = 0;
    };
    thread_local Unfetched unfetched;
    try {
        std::string reply;
        DWORD error = 0;
        if (!unfetched.command.empty() && unfetched.command == lpszCommand) {
            reply = std::move(unfetched.reply);
            error = unfetched.error;
        } else {
            error = extension->QueueCommand(lpszCommand, &reply);
        }
        unfetched = Unfetched();
        if (reply.size() + 1 > *lpdwSize || lpszReply == nullptr) {
            *lpdwSize = static_cast<DWORD>(reply.size() + 1);
            unfetched = Unfetched{lpszCommand, std::move(reply), error};
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memcpy(lpszReply, reply.c_str(), reply.size() + 1);
        *lpdwSize = static_cast<DWORD>(reply.size() + 1);
        return error;
    } catch (...) {
        unfetched = Unfetched();
        return ERROR_INVALID_PARAMETER;  // out of memory
    }
}

LARKPOST_EXPORT BOOL WINAPI LarkpostSpoolStatus(HSE_LARKPOST_SPOOL_STATUS* pStatus) {
    auto* extension = dynamic_cast<CFormMailExtension*>(larkpost::RegisteredServer());
    if (extension == nullptr || pStatus == nullptr ||
        pStatus->cbSize != sizeof(HSE_LARKPOST_SPOOL_STATUS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        return extension->SpoolStatus(pStatus);
    } catch (...) {
        return FALSE;  // out of memory
    }
}

static_assert(std::is_same_v<decltype(&LarkpostQueue), PFN_LARKPOSTQUEUE>);
static_assert(std::is_same_v<decltype(&LarkpostSpoolStatus), PFN_LARKPOSTSPOOLSTATUS>);
static_assert(std::is_same_v<decltype(&TerminateExtension), PFN_TERMINATEEXTENSION>);
static_assert(std::is_same_v<decltype(&LarkpostLoadPolicy), PFN_LARKPOSTLOADPOLICY>);
