/*
 * Compares settings and carries out a policy reload in a fixed order: parse the start-up command
 * line again, report settings that need a restart, then hand the policy path to the module's
 * loader. Each refusal returns before m_policyPath is touched, so that field keeps naming the last
 * policy accepted. Settings are compared with those from start-up, which are not updated, so a
 * pending change is reported again on each reload.
 */
#include "host/policy_reload.h"

#include <algorithm>

#include "host/access_log.h"

namespace larkpost {

// The first pass finds changed and removed names, the second added ones.
std::vector<std::string> ChangedSettings(const std::map<std::string, std::string>& before,
                                         const std::map<std::string, std::string>& after) {
    std::vector<std::string> changed;
    for (const auto& [name, value] : before) {
        const auto found = after.find(name);
        if (name != "policy" && (found == after.end() || found->second != value)) {
            changed.push_back(name);
        }
    }
    for (const auto& [name, value] : after) {
        if (name != "policy" && before.count(name) == 0) {
            changed.push_back(name);
        }
    }
    // Each pass runs in name order, but their results are joined end to end. If port changes and
    // host is added, the list is port, host until sorted.
    std::sort(changed.begin(), changed.end());
    return changed;
}

PolicyReload::PolicyReload(int argc, char** argv, const HostOptions& started,
                           const ExtensionModule& module)
    : m_arguments(argv, argv + argc),
      m_settings(started.config_values),
      m_policyPath(started.policy_path),
      m_module(module) {}

bool PolicyReload::Reload() {
    // The pointers refer to the strings in m_arguments, so that vector must not change while argv
    // is in use. The closing null is not part of the count passed on.
    std::vector<char*> argv;
    for (std::string& argument : m_arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    HostOptions fresh;
    int exit_code = 0;
    if (!ParseHostOptions(static_cast<int>(m_arguments.size()), argv.data(), &fresh, &exit_code)) {
        LogMessage(
            "SIGHUP: the settings are refused (the reason is on the line before); the "
            "policy in force stays");
        return false;
    }
    // Such changes don't stop the reload; the policy is still handed over below.
    if (const std::vector<std::string> changed = ChangedSettings(m_settings, fresh.config_values);
        !changed.empty()) {
        std::string names;
        for (const std::string& name : changed) {
            names += (names.empty() ? "" : ", ") + name;
        }
        LogMessage("SIGHUP: " + fresh.config_path + " changes " + names +
                   ": these take effect at a restart, only the policy now");
    }
    // With no policy before or now there is nothing to do, which counts as success. Losing the
    // name of a policy in force is a failure.
    if (fresh.policy_path.empty()) {
        if (m_policyPath.empty()) {
            LogMessage("SIGHUP: the settings name no policy; nothing to reload");
            return true;
        }
        LogMessage("SIGHUP: the settings no longer name a policy; a reload keeps policy " +
                   m_policyPath + " in force (restart to serve without one)");
        return false;
    }
    const PFN_LARKPOSTLOADPOLICY loader = m_module.PolicyLoader();
    if (loader == nullptr) {
        LogMessage("SIGHUP: the module cannot reload its policy (it has no " +
                   std::string(HSE_LARKPOST_LOAD_POLICY_EXPORT) +
                   "); restart the host to change it");
        return false;
    }
    if (!loader(fresh.policy_path.c_str(), HSE_LARKPOST_POLICY_APPLY)) {
        LogMessage("SIGHUP: policy " + fresh.policy_path +
                   " refused (the reason is on the line before); the policy in force stays");
        return false;
    }
    // Recorded only after the loader accepted the file, so later messages name the policy that is
    // live.
    m_policyPath = fresh.policy_path;
    LogMessage("SIGHUP: policy " + m_policyPath +
               " reloaded; requests from now on run under it, those running finish under theirs");
    return true;
}

}  // namespace larkpost
