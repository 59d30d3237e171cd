#include "host/settings_check.h"

#include <cstdio>
#include <string>

#include "host/access_log.h"
#include "host/extension_module.h"

namespace larkpost {

int CheckSettingsAndPolicy(const HostOptions& options) {
    // The settings were read whole by ParseHostOptions, before this.
    if (!options.policy_path.empty()) {
        ExtensionModule module;
        std::string error;
        if (!module.Open(options.module_path, &error)) {
            LogMessage(error);
            return 1;
        }
        const PFN_LARKPOSTLOADPOLICY loader = module.PolicyLoader();
        if (loader == nullptr) {
            LogMessage("module " + options.module_path + " cannot check a policy (it has no " +
                       HSE_LARKPOST_LOAD_POLICY_EXPORT + ")");
            return 1;
        }
        if (!loader(options.policy_path.c_str(), HSE_LARKPOST_POLICY_CHECK)) {
            return 1;  // the module wrote each reason with its file and line
        }
    }
    std::fputs("ok\n", stdout);
    return 0;
}

}  // namespace larkpost
