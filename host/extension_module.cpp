#include "host/extension_module.h"

#include <dlfcn.h>

#include <cstring>

namespace larkpost {

ExtensionModule::~ExtensionModule() {
    Unload();
}

bool ExtensionModule::Open(const std::string& path, std::string* error) {
    Unload();
    m_refused = false;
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
    m_policyLoader =
        reinterpret_cast<PFN_LARKPOSTLOADPOLICY>(dlsym(handle, HSE_LARKPOST_LOAD_POLICY_EXPORT));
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

void ExtensionModule::Unload() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
        m_proc = nullptr;
        m_policyLoader = nullptr;
        m_getVersion = nullptr;
    }
}

}  // namespace larkpost
