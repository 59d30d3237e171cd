// One extension module loaded with dlopen: its two exports, the one call of
// GetExtensionVersion before any request, the optional TerminateExtension
// before it is unloaded, and Larkpost's optional policy loader, queue commands and spool status (see
// platform/isapi.h). Loaded and unloaded by the main thread;
// HttpExtensionProc is then called from any number of threads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/isapi.h"

namespace larkpost {

class ExtensionModule {
  public:
    ExtensionModule() = default;
    ~ExtensionModule();
    ExtensionModule(const ExtensionModule&) = delete;
    ExtensionModule& operator=(const ExtensionModule&) = delete;

    // Loads the file, finds both exports and calls GetExtensionVersion once.
    // False when the file can't be loaded, an export is missing or the module
    // refuses; `error` then says which, in words for the operator.
    bool Load(const std::string& path, std::string* error);

    // Loads the file and finds both exports and the policy loader, if it has
    // one, without calling GetExtensionVersion: for checking a policy
    // without serving. False as Load.
    bool Open(const std::string& path, std::string* error);

    // Calls the module's TerminateExtension, if it has one, and waits for it
    // at most `timeoutMs`: false when it has not returned by then (the
    // module must then not be unloaded). True at once without one.
    bool Terminate(int64_t timeoutMs);

    // Unloads the module, after calling its TerminateExtension when
    // Terminate has not. No request may be running in it.
    void Unload();

    bool IsLoaded() const { return m_handle != nullptr; }
    // Whether the last Load failed because GetExtensionVersion returned false.
    bool Refused() const { return m_refused; }
    PFN_HTTPEXTENSIONPROC HttpExtensionProc() const { return m_proc; }
    // The module's LarkpostLoadPolicy, or null when it has none.
    PFN_LARKPOSTLOADPOLICY PolicyLoader() const { return m_policyLoader; }
    // The module's LarkpostQueue, or null when it has none.
    PFN_LARKPOSTQUEUE QueueRunner() const { return m_queue; }
    // The module's LarkpostSpoolStatus, or null when it has none.
    PFN_LARKPOSTSPOOLSTATUS SpoolStatus() const { return m_spoolStatus; }
    // The description the module reported, with control characters replaced.
    const std::string& Description() const { return m_description; }
    DWORD Version() const { return m_version; }

  private:
    void* m_handle = nullptr;
    PFN_HTTPEXTENSIONPROC m_proc = nullptr;
    PFN_LARKPOSTLOADPOLICY m_policyLoader = nullptr;
    PFN_GETEXTENSIONVERSION m_getVersion = nullptr;
    PFN_TERMINATEEXTENSION m_terminate = nullptr;  // null once called
    PFN_LARKPOSTQUEUE m_queue = nullptr;
    PFN_LARKPOSTSPOOLSTATUS m_spoolStatus = nullptr;
    std::string m_description;
    DWORD m_version = 0;
    bool m_refused = false;
};

}  // namespace larkpost
