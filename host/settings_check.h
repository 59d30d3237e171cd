// --check: the settings and the policy with the files it names, read as a
// start would read them, the errors printed with their files and lines,
// nothing served. The module checks the policy (its policy loader, see
// platform/isapi.h); the host knows no policy of its own.
#pragma once

#include "host/host_options.h"

namespace larkpost {

// Loads the module without starting it and has it check the policy the
// options name; prints "ok" on stdout, or the errors on stderr. Returns the
// exit code: 0 for ok, 1 for errors.
int CheckSettingsAndPolicy(const HostOptions& options);

}  // namespace larkpost
