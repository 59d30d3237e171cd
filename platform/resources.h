// A module's resources: HTML pages (type RT_HTML) by number and the string
// table, looked up the Win32 way. The module supplies its table at link time,
// as a resource compiler would embed it, by defining g_moduleResources.
// Read-only data; any thread.
#pragma once

#include <span>

#include "platform/windows_types.h"

constexpr UINT RT_HTML = 23;

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

namespace larkpost {

struct ResourceEntry {
    UINT type;
    UINT id;
    const BYTE* data;
    DWORD size;
};

struct StringEntry {
    UINT id;
    const char* text;
};

struct ResourceTable {
    std::span<const ResourceEntry> resources;
    std::span<const StringEntry> strings;
};

// The module's own resources; defined by the module, not by the platform.
extern const ResourceTable g_moduleResources;

}  // namespace larkpost

using HINSTANCE = const larkpost::ResourceTable*;
using HMODULE = HINSTANCE;
using HRSRC = const larkpost::ResourceEntry*;
using HGLOBAL = const larkpost::ResourceEntry*;

// The module whose resources the code reads.
inline HINSTANCE AfxGetResourceHandle() {
    return &larkpost::g_moduleResources;
}

// The resource of `type` numbered `id`, or null with
// ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_NAME_NOT_FOUND in the last error.
HRSRC FindResource(HMODULE module, UINT id, UINT type);
// Its size in bytes; 0 for a null resource.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// A handle to its bytes (null for a null resource), and the bytes themselves:
// read-only, valid while the module is loaded.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
const void* LockResource(HGLOBAL loaded);

// Copies string `id` into `buffer` of `bufferMax` characters, cut to fit and
// zero-terminated. Returns the number of characters copied without the zero;
// 0 (and an empty buffer) when there is no such string, with
// ERROR_RESOURCE_NAME_NOT_FOUND in the last error.
int LoadString(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax);
