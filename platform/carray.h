// CArray: an ordered growable array of values, in the shape the module's code
// uses (Add returns the new index). Not copyable, like the original.
#pragma once

#include <vector>

#include "platform/windows_types.h"

template <typename TYPE, typename ARG_TYPE = const TYPE&>
class CArray {
public:
    CArray() = default;
    CArray(const CArray&) = delete;
    CArray& operator=(const CArray&) = delete;

    INT_PTR GetSize() const { return static_cast<INT_PTR>(m_items.size()); }
    INT_PTR GetCount() const { return GetSize(); }
    BOOL IsEmpty() const { return m_items.empty(); }

    // Appends a copy and returns its index (the size before the call).
    INT_PTR Add(ARG_TYPE item) {
        m_items.push_back(item);
        return GetSize() - 1;
    }

    const TYPE& GetAt(INT_PTR index) const { return m_items[static_cast<size_t>(index)]; }
    TYPE& ElementAt(INT_PTR index) { return m_items[static_cast<size_t>(index)]; }
    const TYPE& operator[](INT_PTR index) const { return GetAt(index); }
    TYPE& operator[](INT_PTR index) { return ElementAt(index); }
    void SetAt(INT_PTR index, ARG_TYPE item) { m_items[static_cast<size_t>(index)] = item; }

    void SetSize(INT_PTR size) { m_items.resize(static_cast<size_t>(size)); }
    void RemoveAt(INT_PTR index) { m_items.erase(m_items.begin() + index); }
    void RemoveAll() { m_items.clear(); }

    const TYPE* GetData() const { return m_items.data(); }
    TYPE* GetData() { return m_items.data(); }

private:
    std::vector<TYPE> m_items;
};
