// The time-zone report of the platform, from the C library's zone data (TZ or
// /etc/localtime): the standard bias, the daylight bias and whether daylight
// time is in force. Biases are minutes west of UTC (UTC = local + bias).
// Reads only the zone data; safe to call from many threads at once.
#pragma once

#include <ctime>

#include "platform/windows_types.h"

constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;   // the zone data cannot say if DST is in force
constexpr DWORD TIME_ZONE_ID_STANDARD = 1;  // standard time now (also: a zone without DST)
constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;  // daylight time now
constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFF;

struct TIME_ZONE_INFORMATION {
    LONG Bias;          // standard time's offset, minutes west of UTC
    LONG StandardBias;  // added to Bias in standard time: always 0 here
    LONG DaylightBias;  // added to Bias in daylight time (-60 for a one-hour DST)
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

// The zone as it stands now. TIME_ZONE_ID_INVALID when the zone data cannot
// be had (the fields are then zero).
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);

namespace larkpost {

// The zone as it stands at `when`; GetTimeZoneInformation is this at the
// current time. Bias comes from the standard offset in force around `when`,
// so zones whose standard offset changed over the years report today's.
DWORD GetTimeZoneInformationAt(std::time_t when, LPTIME_ZONE_INFORMATION info);

}  // namespace larkpost
