#include "platform/time_zone.h"

#include <initializer_list>

namespace {

// How far and how finely the zone data is searched for the other kind of time
// (standard while DST is on, DST while standard): a week never skips a
// daylight or standard period, and a year and a little covers every cycle.
constexpr std::time_t kProbeStepSeconds = 7 * 24 * 60 * 60;
constexpr int kProbeSteps = 54;

// The UTC offset in force at the nearest instant to `when` (searching both
// ways) whose daylight flag is `daylight`; false when there is none.
bool FindNearestOffset(std::time_t when, bool daylight, long* offset) {
    for (int step = 1; step <= kProbeSteps; ++step) {
        for (const std::time_t probe :
             {when - step * kProbeStepSeconds, when + step * kProbeStepSeconds}) {
            std::tm local{};
            if (localtime_r(&probe, &local) != nullptr && local.tm_isdst >= 0 &&
                (local.tm_isdst > 0) == daylight) {
                *offset = local.tm_gmtoff;
                return true;
            }
        }
    }
    return false;
}

LONG MinutesWest(long offsetSeconds) {
    return static_cast<LONG>(-offsetSeconds / 60);
}

}  // namespace

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
    return larkpost::GetTimeZoneInformationAt(std::time(nullptr), info);
}

namespace larkpost {

DWORD GetTimeZoneInformationAt(std::time_t when, LPTIME_ZONE_INFORMATION info) {
    *info = TIME_ZONE_INFORMATION{};
    std::tm local{};
    if (when == static_cast<std::time_t>(-1) || localtime_r(&when, &local) == nullptr) {
        return TIME_ZONE_ID_INVALID;
    }
    const long current = local.tm_gmtoff;
    if (local.tm_isdst > 0) {
        // Daylight time now: the standard offset is the one of the standard
        // period nearest to now; without one, the whole offset is the bias.
        long standard = current;
        FindNearestOffset(when, false, &standard);
        info->Bias = MinutesWest(standard);
        info->DaylightBias = MinutesWest(current) - info->Bias;
        return TIME_ZONE_ID_DAYLIGHT;
    }
    info->Bias = MinutesWest(current);
    long daylight = 0;
    if (FindNearestOffset(when, true, &daylight)) {
        info->DaylightBias = MinutesWest(daylight) - info->Bias;
    }
    return local.tm_isdst == 0 ? TIME_ZONE_ID_STANDARD : TIME_ZONE_ID_UNKNOWN;
}

}  // namespace larkpost
