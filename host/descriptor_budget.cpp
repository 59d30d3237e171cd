/*
 * Fits the host's connection caps into the process's open-file limit. RaiseDescriptorLimit lifts
 * that limit and reports it, and FitConnections divides what a given limit leaves after the fixed
 * needs. Neither keeps state here, but the raise holds for the whole process.
 */
#include "host/descriptor_budget.h"

#include <sys/resource.h>

#include <cstdint>
#include <fstream>

namespace larkpost {

bool FitConnections(size_t limit, size_t workers, size_t fronts, size_t connections,
                    size_t* fitted) {
    const size_t taken = kReservedDescriptors + kDescriptorsPerWorker * workers * fronts;
    if (fronts == 0 || limit < taken + fronts) {
        return false;
    }
    // Rounded down, and at least 1 after the check above. With limit 1024, 8 workers and 2 fronts,
    // 32 + 2 * 8 * 2 = 64 are taken, so each front gets at most 480.
    const size_t room = (limit - taken) / fronts;
    *fitted = connections < room ? connections : room;
    return true;
}

size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            // An unlimited hard limit is still bounded by the kernel's nr_open.
            unsigned long most = 0;
            std::ifstream("/proc/sys/fs/nr_open") >> most;
            if (most > limit.rlim_cur && most < limit.rlim_max) {
                raised.rlim_cur = most;
                setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
        // Read back because either attempt may have failed; the old soft limit then still stands.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > SIZE_MAX
               ? SIZE_MAX
               : static_cast<size_t>(limit.rlim_cur);
}

}  // namespace larkpost
