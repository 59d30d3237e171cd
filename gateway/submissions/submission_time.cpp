// Formatting and reading the instants of stored submissions.
#include "gateway/submissions/submission_time.h"

#include <ctime>

namespace larkpost {
namespace {

// Reads exactly `width` digits at `*at`, advancing it.
bool Digits(std::string_view text, size_t* at, size_t width, int* value) {
    // Checked before any character is read, so short input fails here. A failure leaves *at and
    // *value as they were; both are set only after the last digit passes.
    if (*at + width > text.size()) {
        return false;
    }
    int parsed = 0;
    for (size_t i = 0; i < width; ++i) {
        const char ch = text[*at + i];
        if (ch < '0' || ch > '9') {
            return false;
        }
        parsed = parsed * 10 + (ch - '0');
    }
    *at += width;
    *value = parsed;
    return true;
}

// Steps past `ch` when it is the next character. A mismatch leaves *at alone, which lets the
// caller try alternatives such as 'T', 't' and ' ' in turn.
bool Expect(std::string_view text, size_t* at, char ch) {
    if (*at < text.size() && text[*at] == ch) {
        ++*at;
        return true;
    }
    return false;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: January of year 0000 becomes year -1, era -1, year 399
    // of that era.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days since 1 March. 2027-01-02 is month 10 of year 2026: 306 + 2 - 1 = 307.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years of 146097 days; 719468 days lie between 0000-03-01 and 1970-01-01.
    // 2027-01-02 gives 5 * 146097 + 9803 - 719468 = 20820.
    return era * 146097 + dayOfEra - 719468;
}

// `month` must be 1 to 12, as it indexes the table. 2000 is a leap year, 2100 is not.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::string SubmissionTimeUtc(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool ParseSubmissionInstant(std::string_view text, int64_t* ms) {
    size_t at = 0;
    int year = 0, month = 0, day = 0;
    // The month's range is tested before DaysInMonth is called with it; the order of these
    // conditions matters.
    if (!Digits(text, &at, 4, &year) || !Expect(text, &at, '-') || !Digits(text, &at, 2, &month) ||
        !Expect(text, &at, '-') || !Digits(text, &at, 2, &day) || month < 1 || month > 12 ||
        day < 1 || day > DaysInMonth(year, month)) {
        return false;
    }
    int64_t result = DaysFromCivil(year, month, day) * 86400 * 1000;
    if (at == text.size()) {
        *ms = result;
        return true;
    }
    int hour = 0, minute = 0, second = 0;
    if (!(Expect(text, &at, 'T') || Expect(text, &at, 't') || Expect(text, &at, ' ')) ||
        !Digits(text, &at, 2, &hour) || !Expect(text, &at, ':') || !Digits(text, &at, 2, &minute) ||
        !Expect(text, &at, ':') || !Digits(text, &at, 2, &second) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    // Second 60 is let through for leap seconds and lands on the next minute: 23:59:60 equals the
    // following midnight.
    result += (int64_t{hour} * 3600 + minute * 60 + second) * 1000;
    if (Expect(text, &at, '.')) {
        // Fractions to the millisecond; further digits are read and dropped.
        int64_t scale = 100;
        size_t digits = 0;
        // ".5" adds 500 ms and ".1239" adds 123: after three digits the scale is 0, so the rest
        // add nothing.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            result += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
            ++digits;
        }
        if (digits == 0) {
            return false;
        }
    }
    if (Expect(text, &at, 'Z') || Expect(text, &at, 'z')) {
        *ms = result;
        return at == text.size();
    }
    // A time with neither Z nor an offset is refused, not taken as UTC.
    const bool ahead = Expect(text, &at, '+');
    if (!ahead && !Expect(text, &at, '-')) {
        return false;
    }
    int offsetHours = 0, offsetMinutes = 0;
    if (!Digits(text, &at, 2, &offsetHours) || !Expect(text, &at, ':') ||
        !Digits(text, &at, 2, &offsetMinutes) || offsetHours > 23 || offsetMinutes > 59 ||
        at != text.size()) {
        return false;
    }
    // Local time ahead of UTC is later than UTC, so the offset is taken off: 01:00:00.5+01:00 is
    // 00:00:00.5Z.
    const int64_t offsetMs = (int64_t{offsetHours} * 60 + offsetMinutes) * 60 * 1000;
    *ms = ahead ? result - offsetMs : result + offsetMs;
    return true;
}

}  // namespace larkpost
