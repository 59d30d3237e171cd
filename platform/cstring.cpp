#include "platform/cstring.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";

__attribute__((format(printf, 2, 0))) void AppendVFormat(std::string& out, const char* format,
                                                         va_list args) {
    va_list probe;
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed <= 0) {
        return;
    }
    const size_t oldSize = out.size();
    out.resize(oldSize + static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data() + oldSize, static_cast<size_t>(needed) + 1, format, args);
    out.resize(oldSize + static_cast<size_t>(needed));
}

size_t ClampIndex(int index, size_t size) {
    if (index < 0) {
        return 0;
    }
    return std::min(static_cast<size_t>(index), size);
}

}  // namespace

CString::CString(const char* text) : m_text(text != nullptr ? text : "") {}

CString::CString(const char* data, int length)
    : m_text(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length))
                                           : std::string()) {}

CString::CString(char ch, int repeat)
    : m_text(repeat > 0 ? static_cast<size_t>(repeat) : 0, ch) {}

CString& CString::operator=(const char* text) {
    m_text = text != nullptr ? text : "";
    return *this;
}

CString& CString::operator=(char ch) {
    m_text.assign(1, ch);
    return *this;
}

CString& CString::operator+=(const CString& text) {
    m_text += text.m_text;
    return *this;
}

CString& CString::operator+=(const char* text) {
    if (text != nullptr) {
        m_text += text;
    }
    return *this;
}

CString& CString::operator+=(char ch) {
    m_text += ch;
    return *this;
}

void CString::Append(const char* data, int length) {
    if (data != nullptr && length > 0) {
        m_text.append(data, static_cast<size_t>(length));
    }
}

CString operator+(const CString& a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, const char* b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const char* a, const CString& b) {
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, char b) {
    CString result(a);
    result += b;
    return result;
}

int CString::Compare(const char* text) const { return std::strcmp(m_text.c_str(), text); }

int CString::CompareNoCase(const char* text) const {
    return strcasecmp(m_text.c_str(), text);
}

int CString::Find(char ch, int start) const {
    const size_t at = m_text.find(ch, ClampIndex(start, m_text.size()));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::Find(const char* sub, int start) const {
    if (start > GetLength()) {
        return -1;
    }
    const size_t at = m_text.find(sub, ClampIndex(start, m_text.size()));
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::FindOneOf(const char* charSet) const {
    const size_t at = m_text.find_first_of(charSet);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const {
    const size_t at = m_text.rfind(ch);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString CString::Left(int count) const {
    return CString(m_text.substr(0, ClampIndex(count, m_text.size())));
}

CString CString::Mid(int first) const {
    return CString(std::string_view(m_text).substr(ClampIndex(first, m_text.size())));
}

CString CString::Mid(int first, int count) const {
    const size_t from = ClampIndex(first, m_text.size());
    return CString(std::string_view(m_text).substr(from, ClampIndex(count, m_text.size())));
}

CString CString::Right(int count) const {
    const size_t n = ClampIndex(count, m_text.size());
    return CString(std::string_view(m_text).substr(m_text.size() - n));
}

CString& CString::Trim() { return Trim(kWhiteSpace); }

CString& CString::Trim(const char* targets) {
    TrimRight(targets);
    return TrimLeft(targets);
}

CString& CString::TrimLeft() { return TrimLeft(kWhiteSpace); }

CString& CString::TrimLeft(const char* targets) {
    const size_t first = m_text.find_first_not_of(targets);
    m_text.erase(0, first == std::string::npos ? m_text.size() : first);
    return *this;
}

CString& CString::TrimRight() { return TrimRight(kWhiteSpace); }

CString& CString::TrimRight(const char* targets) {
    const size_t last = m_text.find_last_not_of(targets);
    m_text.erase(last == std::string::npos ? 0 : last + 1);
    return *this;
}

int CString::Replace(char oldCh, char newCh) {
    int count = 0;
    for (char& ch : m_text) {
        if (ch == oldCh) {
            ch = newCh;
            ++count;
        }
    }
    return count;
}

int CString::Replace(const char* oldText, const char* newText) {
    const size_t oldLength = std::strlen(oldText);
    if (oldLength == 0) {
        return 0;
    }
    const size_t newLength = std::strlen(newText);
    int count = 0;
    std::string result;
    size_t from = 0;
    for (size_t at = m_text.find(oldText); at != std::string::npos;
         at = m_text.find(oldText, from)) {
        result.append(m_text, from, at - from);
        result.append(newText, newLength);
        from = at + oldLength;
        ++count;
    }
    if (count > 0) {
        result.append(m_text, from, std::string::npos);
        m_text = std::move(result);
    }
    return count;
}

CString& CString::MakeLower() {
    for (char& ch : m_text) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return *this;
}

CString& CString::MakeUpper() {
    for (char& ch : m_text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return *this;
}

void CString::Format(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    AppendVFormat(out, format, args);
    va_end(args);
    m_text = std::move(out);
}

void CString::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendVFormat(m_text, format, args);
    va_end(args);
}

char* CString::GetBuffer(int minLength) {
    if (minLength > GetLength()) {
        m_text.resize(static_cast<size_t>(minLength));
    }
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    if (newLength < 0) {
        m_text.resize(std::strlen(m_text.c_str()));
    } else {
        m_text.resize(std::min(static_cast<size_t>(newLength), m_text.size()));
    }
}
