/*
 * Loads a module with dlopen, keeps the addresses of its exports and takes it down again. Load is
 * Open plus the module's own start-up call; Open alone leaves that call out. Both begin with
 * Unload, so one object holds one module at a time and a failed load leaves none. At shutdown
 * Terminate may run first, with a time limit, and Unload then skips the module's terminate call.
 */
#include "host/extension_module.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace larkpost {

ExtensionModule::~ExtensionModule() {
    Unload();
}

bool ExtensionModule::Open(const std::string& path, std::string* error) {
    Unload();
    m_refused = false;
    // RTLD_NOW resolves the module's symbols here, so a missing function fails the load instead of
    // a later request.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        *error = "cannot load module " + path + ": " + (reason ? reason : "unknown error");
        return false;
    }
    auto get_version =
        reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle, "GetExtensionVersion"));
    auto proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle, "HttpExtensionProc"));
    if (get_version == nullptr || proc == nullptr) {
        *error = "module " + path + " does not export " +
                 (get_version == nullptr ? "GetExtensionVersion" : "HttpExtensionProc");
        dlclose(handle);
        return false;
    }
    m_handle = handle;
    m_getVersion = get_version;
    m_proc = proc;
    // The exports from here on are optional: dlsym gives null for one the module lacks, and the
    // load still succeeds.
    m_policyLoader =
        reinterpret_cast<PFN_LARKPOSTLOADPOLICY>(dlsym(handle, HSE_LARKPOST_LOAD_POLICY_EXPORT));
    m_terminate =
        reinterpret_cast<PFN_TERMINATEEXTENSION>(dlsym(handle, HSE_TERMINATE_EXTENSION_EXPORT));
    m_queue = reinterpret_cast<PFN_LARKPOSTQUEUE>(dlsym(handle, HSE_LARKPOST_QUEUE_EXPORT));
    m_spoolStatus = reinterpret_cast<PFN_LARKPOSTSPOOLSTATUS>(
        dlsym(handle, HSE_LARKPOST_SPOOL_STATUS_EXPORT));
    return true;
}

bool ExtensionModule::Load(const std::string& path, std::string* error) {
    if (!Open(path, error)) {
        return false;
    }
    HSE_VERSION_INFO info;
    std::memset(&info, 0, sizeof info);
    if (!m_getVersion(&info)) {
        Unload();
        m_refused = true;
        *error = "module " + path + " refused to start: GetExtensionVersion returned false";
        return false;
    }
    // The module may have filled the whole array without a terminating zero, which the assign
    // below needs to find the end.
    info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    m_description.assign(info.lpszExtensionDesc);
    for (char& ch : m_description) {
        unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            ch = '?';
        }
    }
    m_version = info.dwExtensionVersion;
    return true;
}

bool ExtensionModule::Terminate(int64_t timeoutMs) {
    const PFN_TERMINATEEXTENSION terminate = m_terminate;
    // Cleared before the call, so neither a second Terminate nor Unload calls it again.
    m_terminate = nullptr;
    if (terminate == nullptr) {
        return true;
    }
    // On a thread of its own, so that a module that does not return in time
    // leaves the host free to exit.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The detached thread may outlive this call, so it holds copies and a share of the promise,
    // not `this`. After a timeout it is still inside the module: the caller must then also keep
    // this object from being destroyed, as the destructor unloads.
    std::thread([terminate, done] {
        terminate(HSE_TERM_MUST_UNLOAD);
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

void ExtensionModule::Unload() {
    if (m_handle != nullptr) {
        if (m_terminate != nullptr && m_getVersion != nullptr) {
            // Runs on this thread with no time limit, and before dlclose, while the module's code
            // is still mapped.
            m_terminate(HSE_TERM_MUST_UNLOAD);
        }
        m_terminate = nullptr;
        m_queue = nullptr;
        m_spoolStatus = nullptr;
        dlclose(m_handle);
        m_handle = nullptr;
        m_proc = nullptr;
        m_policyLoader = nullptr;
        m_getVersion = nullptr;
    }
}

}  // namespace larkpost
