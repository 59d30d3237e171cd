// The Date line's text: the local date in English names and the numeric zone
// ("Tue, 05 Mar 2002 14:03:07 +0100"). Pure functions of their arguments and
// the zone data; safe to call from many threads at once.
#pragma once

#include <ctime>

#include "platform/cstring.h"
#include "platform/windows_types.h"

namespace larkpost {

// The strftime pattern of the date part; it ends with the blank before the zone.
constexpr const char* kDatePattern = "%a, %d %b %Y %H:%M:%S ";

// The five-character zone text of a time-zone report: the offset east of UTC
// (Bias, plus DaylightBias when `result` is TIME_ZONE_ID_DAYLIGHT, negated) as
// sign, hours, minutes. "-0000" (zone unknown) when `result` is
// TIME_ZONE_ID_INVALID.
CString FormatZoneText(DWORD result, LONG bias, LONG daylightBias);

// The full date text for `when`: its local date and time, then the zone text
// of the zone as it stands at that same instant.
CString FormatDateText(std::time_t when);

}  // namespace larkpost
