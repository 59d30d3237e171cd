// CString: an 8-bit text with value semantics, as the module's code uses it.
// Holds any bytes (its length is counted, not found by a terminating zero);
// texts that come in as C strings end at their first zero. Never converted
// between character sets. One object is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/windows_types.h"

class CString {
  public:
    CString() = default;
    CString(const char* text);  // NOLINT(google-explicit-constructor): MFC shape
    CString(const char* data, int length);
    explicit CString(std::string_view text) : m_text(text) {}
    explicit CString(std::string&& text) noexcept : m_text(std::move(text)) {}

    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(const char* text);

    int GetLength() const { return static_cast<int>(m_text.size()); }
    BOOL IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }

    // The text, zero-terminated; valid until the object next changes.
    const char* GetString() const { return m_text.c_str(); }
    operator const char*() const { return m_text.c_str(); }  // NOLINT: MFC shape
    std::string_view View() const { return m_text; }
    const std::string& Str() const { return m_text; }

    char GetAt(int index) const { return m_text[static_cast<size_t>(index)]; }
    char operator[](int index) const { return GetAt(index); }

    CString& operator+=(const CString& text);
    CString& operator+=(const char* text);
    CString& operator+=(char ch);
    void Append(const char* data, int length);

    // Index of the first character that is one of `charSet`, or -1.
    int FindOneOf(const char* charSet) const;

    // Removes the characters in `targets` from the end.
    CString& TrimRight(const char* targets);

    // Replaces every `oldCh` by `newCh`; returns the number of replacements.
    int Replace(char oldCh, char newCh);

    friend CString operator+(const CString& a, const CString& b);
    friend CString operator+(const CString& a, const char* b);
    friend CString operator+(const char* a, const CString& b);
    friend CString operator+(const CString& a, char b);

    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, const char* b) { return a.m_text == b; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

    // printf-style formatting into this text (Format) or after it (AppendFormat).
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Direct access for code that fills a buffer: GetBuffer makes room for at
    // least `minLength` characters; ReleaseBuffer sets the length (-1: up to the
    // first zero).
    char* GetBuffer(int minLength);
    void ReleaseBuffer(int newLength = -1);

  private:
    std::string m_text;
};
