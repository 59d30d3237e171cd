// CHtmlStream: the response body one request builds before it is sent, held
// in memory so that a failed request can drop what its handler wrote.
// Owned by one CHttpServerContext; used by that request's thread only.
#pragma once

#include <string>
#include <string_view>

#include "platform/cstring.h"
#include "platform/windows_types.h"

class CHtmlStream {
  public:
    CHtmlStream() = default;
    virtual ~CHtmlStream() = default;
    CHtmlStream(const CHtmlStream&) = delete;
    CHtmlStream& operator=(const CHtmlStream&) = delete;

    // Appends `bytes` bytes; they may hold zero bytes.
    void Write(const void* data, UINT bytes);
    CHtmlStream& operator<<(const char* text);
    CHtmlStream& operator<<(const CString& text);

    // Drops everything written so far.
    void Reset() { m_data.clear(); }

    UINT GetStreamSize() const { return static_cast<UINT>(m_data.size()); }
    std::string_view View() const { return m_data; }

  private:
    std::string m_data;
};
