/*
 * Looks up resources and strings by scanning the module's tables in order. A resource handle is
 * simply a pointer to its table row, so what FindResource returns passes through LoadResource to
 * LockResource with nothing copied or allocated, and nothing to free.
 */
#include "platform/resources.h"

#include <algorithm>
#include <cstring>

#include "platform/last_error.h"

HRSRC FindResource(HMODULE module, UINT id, UINT type) {
    // Tells the two failures apart: a type with rows but not this id is a missing name, while no
    // row of the type, or a null module, is a missing type.
    bool typeSeen = false;
    if (module != nullptr) {
        for (const larkpost::ResourceEntry& entry : module->resources) {
            if (entry.type == type) {
                typeSeen = true;
                if (entry.id == id) {
                    return &entry;
                }
            }
        }
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
    return resource != nullptr ? resource->size : 0;
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
    return resource;
}

const void* LockResource(HGLOBAL loaded) {
    return loaded != nullptr ? loaded->data : nullptr;
}

int LoadString(HINSTANCE module, UINT id, LPSTR buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    if (module != nullptr) {
        for (const larkpost::StringEntry& entry : module->strings) {
            if (entry.id == id) {
                // One character is kept for the zero: "Hello" with a bufferMax of 4 is stored as
                // "Hel" and returns 3. An entry with empty text also returns 0, but leaves the
                // last error alone.
                const size_t length =
                    std::min(std::strlen(entry.text), static_cast<size_t>(bufferMax - 1));
                std::memcpy(buffer, entry.text, length);
                buffer[length] = '\0';
                return static_cast<int>(length);
            }
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
}
