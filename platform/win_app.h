// CWinApp: the module's application object. The module holds one, built
// before the extension object and destroyed after it; it carries only its
// name. Constructed and destroyed with the module; read-only otherwise.
#pragma once

#include "platform/windows_types.h"

class CWinApp {
  public:
    // `appName` may be null: the application then has no name of its own.
    explicit CWinApp(LPCTSTR appName = nullptr) : m_pszAppName(appName) {}
    virtual ~CWinApp() = default;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Runs once when the module is set up; the plain application accepts.
    virtual BOOL InitInstance() { return TRUE; }

    LPCTSTR m_pszAppName;
};
