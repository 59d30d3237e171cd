// For tests: sets TZ (and re-reads the zone data) for one scope and restores
// the earlier setting when it ends. Changes process-wide state: use only on
// the test's own thread while no other thread reads the clock.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            m_previous = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_previous) {
            setenv("TZ", m_previous->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    std::optional<std::string> m_previous;
};

// The zones the time tests run in: whole, half and quarter hours, both
// hemispheres, negative DST (Dublin) and a half-hour DST (Lord Howe).
inline constexpr const char* kTestZones[] = {
    "UTC",
    "Europe/Berlin",
    "America/New_York",
    "Asia/Kolkata",
    "Asia/Kathmandu",
    "America/St_Johns",
    "Europe/Dublin",
    "Australia/Lord_Howe",
    "America/Caracas",
    "Pacific/Kiritimati",
};
