/*
 * Loads a shared object, resolves its two entry points and asks it to start before counting it as
 * loaded. Load unloads the previous module first, so one object holds at most one, and stores the
 * new handle only once GetExtensionVersion has agreed. After a failed Load there is therefore no
 * module, not the old one.
 */
#include "host/extension_module.h"

#include <dlfcn.h>

#include <cstring>

namespace larkpost {

ExtensionModule::~ExtensionModule() {
    Unload();
}

bool ExtensionModule::Load(const std::string& path, std::string* error) {
    Unload();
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
    HSE_VERSION_INFO info;
    std::memset(&info, 0, sizeof info);
    m_refused = false;
    if (!get_version(&info)) {
        m_refused = true;
        *error = "module " + path + " refused to start: GetExtensionVersion returned false";
        dlclose(handle);
        return false;
    }
    // The module fills this array and may leave it without a zero; the assign below reads up to
    // the first one.
    info.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
    m_description.assign(info.lpszExtensionDesc);
    for (char& ch : m_description) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20,
        // turning UTF-8 text into question marks.
        unsigned char byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            ch = '?';
        }
    }
    m_handle = handle;
    m_proc = proc;
    m_version = info.dwExtensionVersion;
    return true;
}

void ExtensionModule::Unload() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
        m_proc = nullptr;
    }
}

}  // namespace larkpost
