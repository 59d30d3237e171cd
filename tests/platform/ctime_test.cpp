#include "platform/ctime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>

#include "tests/platform/scoped_time_zone.h"

namespace {

constexpr std::time_t kExample = 1015333387;  // 2002-03-05 13:03:07 UTC, a Tuesday

TEST(CTime, FormatsLocalTimeWithThePattern) {
    ScopedTimeZone zone("Europe/Berlin");
    EXPECT_EQ(CTime(kExample).Format("%a, %d %b %Y %H:%M:%S "), "Tue, 05 Mar 2002 14:03:07 ");
    EXPECT_EQ(CTime(kExample).Format(""), "");
    // A long expansion grows past any first buffer.
    const std::string longPattern(300, 'x');
    EXPECT_EQ(CTime(kExample).Format((longPattern + "%Y").c_str()), (longPattern + "2002").c_str());
}

// Day and month names stay English whatever locale the process has chosen.
TEST(CTime, NamesAreEnglishInAnyLocale) {
    const char* chosen = nullptr;
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            chosen = name;
            break;
        }
    }
    if (chosen == nullptr) {
        GTEST_SKIP() << "no German or French locale installed";
    }
    ScopedTimeZone zone("UTC");
    const CString text = CTime(kExample).Format("%a %A %b %B");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(text, "Tue Tuesday Mar March") << "locale " << chosen;
}

TEST(CTime, CurrentTimeIsTheClock) {
    const std::time_t before = std::time(nullptr);
    const std::time_t now = CTime::GetCurrentTime().GetTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

TEST(CTime, UnconvertibleTimeFormatsAsEmpty) {
    EXPECT_EQ(CTime(std::numeric_limits<std::time_t>::max()).Format("%Y"), "");
}

}  // namespace
