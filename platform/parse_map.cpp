/*
 * Finds rows of a command table, and positions in a row's parameter list, by scanning from the
 * front and comparing names without regard to case. The first match wins. The pointers returned
 * point into the caller's table, so they stay valid only as long as its rows do.
 */
#include "platform/parse_map.h"

#include <strings.h>

namespace larkpost {
namespace {

bool SameNoCase(std::string_view a, std::string_view b) {
    // The size test keeps a prefix from matching and keeps the comparison inside both views, which
    // need not be zero-terminated.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const ParseMapEntry* FindCommand(ParseMap map, std::string_view name) {
    for (const ParseMapEntry& row : map) {
        if (row.kind == ParseMapEntry::Kind::Command && SameNoCase(row.name, name)) {
            return &row;
        }
    }
    return nullptr;
}

const ParseMapEntry* FindBodyCommand(ParseMap map, std::string_view name) {
    for (const ParseMapEntry& row : map) {
        if (row.kind == ParseMapEntry::Kind::BodyCommand && SameNoCase(row.name, name)) {
            return &row;
        }
    }
    return nullptr;
}

const ParseMapEntry* FindDefaultCommand(ParseMap map) {
    for (const ParseMapEntry& row : map) {
        if (row.kind == ParseMapEntry::Kind::DefaultCommand) {
            // Only Command rows are searched here, so a default that names a body command gives
            // null.
            return FindCommand(map, row.name);
        }
    }
    return nullptr;
}

int FindParameter(const ParseMapEntry& entry, std::string_view name) {
    const std::string_view names(entry.paramNames != nullptr ? entry.paramNames : "");
    int index = 0;
    size_t at = 0;
    while (at < names.size()) {
        if (detail::IsBlank(names[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < names.size() && !detail::IsBlank(names[end])) {
            ++end;
        }
        if (SameNoCase(names.substr(at, end - at), name)) {
            return index;
        }
        // Counts names, not characters: in "to subject", looking up "subject" passes "to" and
        // returns 1.
        ++index;
        at = end;
    }
    return -1;
}

}  // namespace larkpost
