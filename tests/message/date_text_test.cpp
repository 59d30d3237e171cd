/*
 * Pins the zone text and the full date text of a mail message to tables of expected strings. The
 * first table hands a time zone result and two biases straight to FormatZoneText, so it needs no
 * system zone. The second puts a named zone in place and formats fixed instants with
 * FormatDateText, so the outcome does not depend on the clock.
 */
#include "message/date_text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/time_zone.h"
#include "tests/platform/scoped_time_zone.h"

namespace {

struct ZoneTextCase {
    const char* name;
    DWORD result;
    // Minutes to add to local time to reach UTC, so its sign is the reverse of the text's: 300
    // gives "-0500" and -330 gives "+0530".
    LONG bias;
    // Counts only when result is TIME_ZONE_ID_DAYLIGHT: 210 + -60 = 150 gives "-0230", while the
    // standard row with the same numbers stays "-0330".
    LONG daylightBias;
    const char* text;
};

const ZoneTextCase kZoneTextCases[] = {
    {"UTC", TIME_ZONE_ID_STANDARD, 0, 0, "+0000"},
    {"one hour east", TIME_ZONE_ID_STANDARD, -60, -60, "+0100"},
    {"five hours west, standard", TIME_ZONE_ID_STANDARD, 300, -60, "-0500"},
    {"five hours west, daylight", TIME_ZONE_ID_DAYLIGHT, 300, -60, "-0400"},
    {"unknown uses the bias alone", TIME_ZONE_ID_UNKNOWN, 300, -60, "-0500"},
    {"half hour east", TIME_ZONE_ID_STANDARD, -330, 0, "+0530"},
    {"quarter hour east", TIME_ZONE_ID_STANDARD, -345, 0, "+0545"},
    {"half hour west", TIME_ZONE_ID_STANDARD, 210, -60, "-0330"},
    {"half hour west, daylight", TIME_ZONE_ID_DAYLIGHT, 210, -60, "-0230"},
    {"negative daylight saving", TIME_ZONE_ID_DAYLIGHT, -60, 60, "+0000"},
    {"daylight crossing to west", TIME_ZONE_ID_DAYLIGHT, 30, -60, "+0030"},
    {"fourteen hours east", TIME_ZONE_ID_STANDARD, -840, 0, "+1400"},
    {"twelve hours west", TIME_ZONE_ID_STANDARD, 720, 0, "-1200"},
    {"zone data missing", TIME_ZONE_ID_INVALID, -60, -60, "-0000"},
};

TEST(ZoneText, FromBiases) {
    for (const ZoneTextCase& row : kZoneTextCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::FormatZoneText(row.result, row.bias, row.daylightBias), row.text);
    }
}

struct DateTextCase {
    const char* zone;
    std::time_t when;
    const char* text;
};

// 1705320000 and 1721044800 are noon UTC in January and July 2024. The Caracas and Moscow pairs
// lie ten years apart with different offsets, so the offset must be the one in force at the
// instant.
const DateTextCase kDateTextCases[] = {
    {"UTC", 1015333387, "Tue, 05 Mar 2002 13:03:07 +0000"},
    {"Europe/Berlin", 1015333387, "Tue, 05 Mar 2002 14:03:07 +0100"},
    {"Europe/Berlin", 1721044800, "Mon, 15 Jul 2024 14:00:00 +0200"},
    {"America/New_York", 1705320000, "Mon, 15 Jan 2024 07:00:00 -0500"},
    {"America/New_York", 1721044800, "Mon, 15 Jul 2024 08:00:00 -0400"},
    {"Asia/Kolkata", 1705320000, "Mon, 15 Jan 2024 17:30:00 +0530"},
    {"Asia/Kathmandu", 1721044800, "Mon, 15 Jul 2024 17:45:00 +0545"},
    {"America/St_Johns", 1705320000, "Mon, 15 Jan 2024 08:30:00 -0330"},
    {"America/St_Johns", 1721044800, "Mon, 15 Jul 2024 09:30:00 -0230"},
    {"Europe/Dublin", 1705320000, "Mon, 15 Jan 2024 12:00:00 +0000"},
    {"Europe/Dublin", 1721044800, "Mon, 15 Jul 2024 13:00:00 +0100"},
    {"Australia/Lord_Howe", 1705320000, "Mon, 15 Jan 2024 23:00:00 +1100"},
    {"Australia/Lord_Howe", 1721044800, "Mon, 15 Jul 2024 22:30:00 +1030"},
    {"America/Caracas", 1275393600, "Tue, 01 Jun 2010 07:30:00 -0430"},
    {"America/Caracas", 1591012800, "Mon, 01 Jun 2020 08:00:00 -0400"},
    {"Europe/Moscow", 1277985600, "Thu, 01 Jul 2010 16:00:00 +0400"},
    {"Europe/Moscow", 1593604800, "Wed, 01 Jul 2020 15:00:00 +0300"},
    {"Pacific/Kiritimati", 1705320000, "Tue, 16 Jan 2024 02:00:00 +1400"},
};

TEST(DateText, FixedInstantsInManyZones) {
    for (const DateTextCase& row : kDateTextCases) {
        SCOPED_TRACE(std::string(row.zone) + " " + row.text);
        // FormatDateText gets no zone argument, so the zone must be set before the call.
        ScopedTimeZone zone(row.zone);
        EXPECT_EQ(larkpost::FormatDateText(row.when), row.text);
    }
}

}  // namespace
