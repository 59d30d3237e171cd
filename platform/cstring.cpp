/*
 * Implements a string class over one std::string, m_text, which owns the characters. The
 * constructors, assignment and appending functions take a null pointer as empty text, and the +
 * operators build on them by copying the left side and appending the right. Both formatting
 * methods go through AppendVFormat. GetBuffer and ReleaseBuffer work as a pair around direct
 * writes into the storage.
 */
#include "platform/cstring.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((format(printf, 2, 0))) void AppendVFormat(std::string& out, const char* format,
                                                         va_list args) {
    // Formatting runs twice, first to measure and then to write, and each run consumes its
    // va_list, hence the copy. A negative result (an error) or zero leaves `out` unchanged.
    va_list probe;
    va_copy(probe, args);
    const int needed = std::vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (needed <= 0) {
        return;
    }
    const size_t oldSize = out.size();
    // The extra byte is for the null that vsnprintf writes, cut off again afterwards. Appending
    // "42" to "n=" grows the size from 2 to 5, then trims it to 4.
    out.resize(oldSize + static_cast<size_t>(needed) + 1);
    std::vsnprintf(out.data() + oldSize, static_cast<size_t>(needed) + 1, format, args);
    out.resize(oldSize + static_cast<size_t>(needed));
}

}  // namespace

CString::CString(const char* text) : m_text(text != nullptr ? text : "") {}

// The length decides, so null bytes within the data are kept; zero or a negative length gives an
// empty string.
CString::CString(const char* data, int length)
    : m_text(data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length))
                                           : std::string()) {}

CString& CString::operator=(const char* text) {
    m_text = text != nullptr ? text : "";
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

int CString::FindOneOf(const char* charSet) const {
    const size_t at = m_text.find_first_of(charSet);
    return at == std::string::npos ? -1 : static_cast<int>(at);
}

CString& CString::TrimRight(const char* targets) {
    const size_t last = m_text.find_last_not_of(targets);
    // When every character is a target, nothing is found and erasing from 0 empties the string.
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

void CString::Format(const char* format, ...) {
    // Formats into a separate string so that arguments pointing into this one's text stay readable
    // until the end.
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

// Only ever grows the string, filling with null bytes. The pointer holds until the next change
// that reallocates the text.
char* CString::GetBuffer(int minLength) {
    if (minLength > GetLength()) {
        m_text.resize(static_cast<size_t>(minLength));
    }
    return m_text.data();
}

void CString::ReleaseBuffer(int newLength) {
    // A negative length means up to the first null: after GetBuffer(100) on an empty string and
    // writing "abc", the size becomes 3. Other lengths are capped at the current size, so this
    // never lengthens the string.
    if (newLength < 0) {
        m_text.resize(std::strlen(m_text.c_str()));
    } else {
        m_text.resize(std::min(static_cast<size_t>(newLength), m_text.size()));
    }
}
