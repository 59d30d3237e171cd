/*
 * Joins a formatted local time to a zone offset computed from the system's bias.
 */
#include "message/date_text.h"

#include <cstdlib>

#include "platform/ctime.h"
#include "platform/time_zone.h"

namespace larkpost {

CString FormatZoneText(DWORD result, LONG bias, LONG daylightBias) {
    if (result == TIME_ZONE_ID_INVALID) {
        return CString("-0000");
    }
    // Widened before the sum and negation, so extreme LONG values cannot overflow.
    long long effective = bias;
    if (result == TIME_ZONE_ID_DAYLIGHT) {
        effective += daylightBias;
    }
    const long long offset = -effective;
    const long long magnitude = std::llabs(offset);
    CString text;
    // The sign is written apart from the digits: offset -30 gives "-0030", though -30 / 60 is 0.
    text.Format("%c%02lld%02lld", offset >= 0 ? '+' : '-', magnitude / 60, magnitude % 60);
    return text;
}

CString FormatDateText(std::time_t when) {
    TIME_ZONE_INFORMATION zone{};
    const DWORD result = GetTimeZoneInformationAt(when, &zone);
    return CTime(when).Format(kDatePattern) + FormatZoneText(result, zone.Bias, zone.DaylightBias);
}

}  // namespace larkpost
