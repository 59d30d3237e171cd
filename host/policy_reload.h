// The reload a SIGHUP asks for: the settings read again as at start-up, and
// the policy file they name handed to the module, whose policy loader
// (LarkpostLoadPolicy, platform/isapi.h) checks it and makes it live for the
// requests that begin afterwards. Other settings take effect at a restart
// only; a reload that changes them says so. Used by the main thread alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/extension_module.h"
#include "host/host_options.h"

namespace larkpost {

class PolicyReload {
  public:
    // `argv` is the command line the host started with (copied); `started`
    // its options then. The module must stay loaded while this lives.
    PolicyReload(int argc, char** argv, const HostOptions& started, const ExtensionModule& module);

    // Reads the settings again and reloads the policy they name, logging how
    // it went. True when the policy read now is live; false when the settings
    // or the policy are refused (the reason logged, the module's on the
    // line before), when the module has no policy loader, or when the
    // settings no longer name a policy (a reload never drops it). The policy
    // in force stays on every false.
    bool Reload();

  private:
    std::vector<std::string> m_arguments;
    std::map<std::string, std::string> m_settings;  // the file's settings at start-up
    std::string m_policyPath;                       // the policy in force
    const ExtensionModule& m_module;
};

// The names of the settings that differ between `before` and `after`
// (changed, added or removed), `policy` left out, sorted.
std::vector<std::string> ChangedSettings(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after);

}  // namespace larkpost
