// CTime: a point in time as seconds since the epoch, read from the clock and
// shown in local time. Conversion goes through localtime_r (no shared result
// buffer) and formatting through the "C" locale, so day and month names are
// English whatever the process locale. A value; safe to use from any thread.
#pragma once

#include <ctime>

#include "platform/cstring.h"

class CTime {
  public:
    CTime() = default;
    explicit CTime(std::time_t time) : m_time(time) {}

    static CTime GetCurrentTime();

    std::time_t GetTime() const { return m_time; }

    // The local broken-down time; false when the C library cannot convert it.
    bool GetLocalTm(std::tm* local) const;

    // strftime conversions applied to the local time, with English names.
    // Empty when the time cannot be converted to local time.
    CString Format(const char* pattern) const;

  private:
    std::time_t m_time{};
};
