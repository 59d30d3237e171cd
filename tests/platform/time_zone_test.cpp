/*
 * Checks the time zone report in three ways: at fixed instants with known answers, against the C
 * library's local time for the present moment, and for an instant that cannot be converted.
 * ScopedTimeZone sets the zone for each pass of a loop and restores the earlier one when the pass
 * ends. A bias is the number of minutes to add to local time to reach UTC, so zones east of
 * Greenwich have negative ones.
 */
#include "platform/time_zone.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tests/platform/scoped_time_zone.h"

namespace {

struct ZoneCase {
    const char* name;
    const char* zone;
    std::time_t when;  // a fixed instant (UTC seconds)
    DWORD result;
    LONG bias;
    // Added to bias only while daylight time is in force: New York in July is 300 - 60 = 240, or
    // UTC-4. Winter rows carry it too; it is 0 where the zone keeps no daylight time in that
    // period.
    LONG daylightBias;
};

constexpr std::time_t kJan2024 = 1705320000;  // 2024-01-15 12:00:00 UTC
constexpr std::time_t kJul2024 = 1721044800;  // 2024-07-15 12:00:00 UTC

const ZoneCase kZoneCases[] = {
    {"UTC", "UTC", kJan2024, TIME_ZONE_ID_STANDARD, 0, 0},
    {"Berlin winter", "Europe/Berlin", kJan2024, TIME_ZONE_ID_STANDARD, -60, -60},
    {"Berlin summer", "Europe/Berlin", kJul2024, TIME_ZONE_ID_DAYLIGHT, -60, -60},
    {"New York winter", "America/New_York", kJan2024, TIME_ZONE_ID_STANDARD, 300, -60},
    {"New York summer", "America/New_York", kJul2024, TIME_ZONE_ID_DAYLIGHT, 300, -60},
    {"Kolkata, half hour, no DST", "Asia/Kolkata", kJan2024, TIME_ZONE_ID_STANDARD, -330, 0},
    {"Kathmandu, quarter hour", "Asia/Kathmandu", kJul2024, TIME_ZONE_ID_STANDARD, -345, 0},
    {"St Johns winter", "America/St_Johns", kJan2024, TIME_ZONE_ID_STANDARD, 210, -60},
    {"St Johns summer", "America/St_Johns", kJul2024, TIME_ZONE_ID_DAYLIGHT, 210, -60},
    // Irish time: summer is standard, winter is a negative daylight saving.
    {"Dublin winter", "Europe/Dublin", kJan2024, TIME_ZONE_ID_DAYLIGHT, -60, 60},
    {"Dublin summer", "Europe/Dublin", kJul2024, TIME_ZONE_ID_STANDARD, -60, 60},
    {"Lord Howe summer, half-hour DST", "Australia/Lord_Howe", kJan2024, TIME_ZONE_ID_DAYLIGHT,
     -630, -30},
    {"Lord Howe winter", "Australia/Lord_Howe", kJul2024, TIME_ZONE_ID_STANDARD, -630, -30},
    // Standard offsets that changed: the one in force then, not the zone's first or last.
    {"Caracas 2010", "America/Caracas", 1275393600, TIME_ZONE_ID_STANDARD, 270, 0},
    {"Caracas 2020", "America/Caracas", 1591012800, TIME_ZONE_ID_STANDARD, 240, 0},
    {"Moscow 2010 summer", "Europe/Moscow", 1277985600, TIME_ZONE_ID_DAYLIGHT, -180, -60},
    {"Moscow 2020", "Europe/Moscow", 1593604800, TIME_ZONE_ID_STANDARD, -180, 0},
    {"Sao Paulo 2018 summer", "America/Sao_Paulo", 1516017600, TIME_ZONE_ID_DAYLIGHT, 180, -60},
    {"Sao Paulo 2024, DST abolished", "America/Sao_Paulo", kJan2024, TIME_ZONE_ID_STANDARD, 180, 0},
};

TEST(TimeZone, ReportsStandardBiasAndDaylightAtFixedInstants) {
    for (const ZoneCase& row : kZoneCases) {
        SCOPED_TRACE(row.name);
        ScopedTimeZone zone(row.zone);
        TIME_ZONE_INFORMATION info{};
        EXPECT_EQ(larkpost::GetTimeZoneInformationAt(row.when, &info), row.result);
        EXPECT_EQ(info.Bias, row.bias);
        EXPECT_EQ(info.DaylightBias, row.daylightBias);
        EXPECT_EQ(info.StandardBias, 0);
    }
}

// Whatever the zone and the date today, the report gives today's real offset.
TEST(TimeZone, CurrentReportMatchesTheClock) {
    for (const char* name : kTestZones) {
        SCOPED_TRACE(name);
        ScopedTimeZone zone(name);
        TIME_ZONE_INFORMATION info{};
        const DWORD result = GetTimeZoneInformation(&info);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ASSERT_NE(localtime_r(&now, &local), nullptr);
        EXPECT_EQ(result, local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
        // The daylight part counts only when the result says it is in force: Dublin in winter
        // gives -60 + 60 = 0.
        const LONG effective =
            info.Bias + (result == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : 0);
        // tm_gmtoff is seconds east of UTC, the bias minutes the other way, hence the sign and the
        // division: Kolkata's 19800 becomes -330.
        EXPECT_EQ(effective, -local.tm_gmtoff / 60);
    }
}

TEST(TimeZone, InvalidWhenTheInstantCannotBeConverted) {
    // Starts with nonzero fields, so the zeros expected below show that the call clears them even
    // when it fails.
    TIME_ZONE_INFORMATION info{1, 2, 3};
    // With a 64-bit time_t this instant falls in a year too large for the int tm_year, so no local
    // time can be computed.
    EXPECT_EQ(larkpost::GetTimeZoneInformationAt(std::numeric_limits<std::time_t>::max(), &info),
              TIME_ZONE_ID_INVALID);
    EXPECT_EQ(info.Bias, 0);
    EXPECT_EQ(info.DaylightBias, 0);
}

}  // namespace
