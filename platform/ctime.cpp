#include "platform/ctime.h"

#include <locale.h>

#include <clocale>
#include <string>

namespace {

// Longest text one Format call produces; far beyond any date pattern.
constexpr size_t kMaxFormattedLength = 4096;

// The "C" locale, made once and kept for the life of the process.
locale_t ClassicLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

CTime CTime::GetCurrentTime() {
    return CTime(std::time(nullptr));
}

bool CTime::GetLocalTm(std::tm* local) const {
    return localtime_r(&m_time, local) != nullptr;
}

CString CTime::Format(const char* pattern) const {
    std::tm local{};
    if (pattern == nullptr || *pattern == '\0' || !GetLocalTm(&local)) {
        return CString();
    }
    const locale_t locale = ClassicLocale();
    if (locale == static_cast<locale_t>(nullptr)) {
        return CString();
    }
    std::string buffer(64, '\0');
    while (true) {
        // A zero result means "did not fit" or an empty expansion; only a
        // larger buffer tells the two apart. The pattern is the caller's, as
        // with strftime itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const size_t written = strftime_l(buffer.data(), buffer.size(), pattern, &local, locale);
#pragma GCC diagnostic pop
        if (written > 0) {
            buffer.resize(written);
            return CString(std::string_view(buffer));
        }
        if (buffer.size() >= kMaxFormattedLength) {
            return CString();
        }
        buffer.resize(buffer.size() * 2);
    }
}
