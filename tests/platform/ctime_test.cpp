/*
 * Formats fixed moments through CTime and compares the text, under a time zone and a locale that
 * the tests choose. Both are settings of the whole process, so a test puts them in place before it
 * formats. The locale test also has to show that German names were really active, which it does by
 * asking strftime for the same weekday. It resets the locale, LOCPATH and its temporary directory
 * before it reports.
 */
#include "platform/ctime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "tests/fixtures/cannot_run.h"
#include "tests/platform/scoped_time_zone.h"

namespace {

constexpr std::time_t kExample = 1015333387;  // 2002-03-05 13:03:07 UTC, a Tuesday

TEST(CTime, FormatsLocalTimeWithThePattern) {
    ScopedTimeZone zone("Europe/Berlin");
    // Berlin is one hour ahead of UTC in early March, so 13:03 becomes 14:03.
    EXPECT_EQ(CTime(kExample).Format("%a, %d %b %Y %H:%M:%S "), "Tue, 05 Mar 2002 14:03:07 ");
    EXPECT_EQ(CTime(kExample).Format(""), "");
    // A long expansion grows past any first buffer.
    const std::string longPattern(300, 'x');
    EXPECT_EQ(CTime(kExample).Format((longPattern + "%Y").c_str()), (longPattern + "2002").c_str());
}

// A German locale for the process: an installed one, or else one compiled
// with localedef into `dir` and found through LOCPATH. Empty when neither works.
std::string ChooseGermanLocale(const std::string& dir) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
        // A successful call already switches the process, so the caller has to set it back.
        if (std::setlocale(LC_ALL, name) != nullptr) {
            return name;
        }
    }
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return "";
    }
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr ? "de_DE.UTF-8 (compiled)" : "";
}

// Day and month names stay English whatever locale the process has chosen.
TEST(CTime, NamesAreEnglishInAnyLocale) {
    std::string dir = testing::TempDir() + "ctime_locale_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string chosen = ChooseGermanLocale(dir);
    CString text;
    std::string localName;
    if (!chosen.empty()) {
        ScopedTimeZone zone("UTC");
        text = CTime(kExample).Format("%a %A %b %B");
        char buffer[64] = {};
        // Months count from 0 and years from 1900, so 2 and 102 mean March 2002; the weekday 2 is
        // the Tuesday that %A prints.
        const std::tm fields = {0, 0, 0, 5, 2, 102, 2, 63, 0, 0, nullptr};
        std::strftime(buffer, sizeof buffer, "%A", &fields);
        localName = buffer;
    }
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);
    if (chosen.empty()) {
        LARKPOST_CANNOT_RUN("no German locale installed and localedef could not make one");
    }
    EXPECT_EQ(localName, "Dienstag") << "the process locale is not German";
    EXPECT_EQ(text, "Tue Tuesday Mar March") << "locale " << chosen;
}

TEST(CTime, CurrentTimeIsTheClock) {
    const std::time_t before = std::time(nullptr);
    const std::time_t now = CTime::GetCurrentTime().GetTime();
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::time(nullptr));
}

TEST(CTime, UnconvertibleTimeFormatsAsEmpty) {
    // With a 64-bit time_t, the year of this moment does not fit the int in std::tm, so no local
    // time can be made from it.
    EXPECT_EQ(CTime(std::numeric_limits<std::time_t>::max()).Format("%Y"), "");
}

}  // namespace
