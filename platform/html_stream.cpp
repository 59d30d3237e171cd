/*
 * Appends to the body in memory: null adds nothing, a CString keeps its zero bytes, and a C string
 * ends at its first.
 */
#include "platform/html_stream.h"

void CHtmlStream::Write(const void* data, UINT bytes) {
    if (data != nullptr && bytes > 0) {
        m_data.append(static_cast<const char*>(data), bytes);
    }
}

CHtmlStream& CHtmlStream::operator<<(const char* text) {
    if (text != nullptr) {
        m_data.append(text);
    }
    return *this;
}

CHtmlStream& CHtmlStream::operator<<(const CString& text) {
    m_data.append(text.View());
    return *this;
}
