// The command table of an extension (its parse map): an immutable, typed list
// binding command names to handlers and their parameter lists. Built at
// compile time and shared read-only by every request thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/windows_types.h"

class CHttpServer;
class CHttpServerContext;

// Parameter types of a table entry.
constexpr BYTE ITS_EMPTY = 0x06;  // the command takes no parameters
constexpr BYTE ITS_PSTR = 0x03;   // one decoded zero-terminated text
// One zero-terminated text as the request gave it, URL encoding left in: the
// handler has it decoded where it is used (a large field then never exists
// decoded in memory). Refused like ITS_PSTR when it would decode to a zero byte.
constexpr BYTE ITS_PSTR_ENCODED = 0x43;

// Results of matching a request against the table (CHttpServer::CallFunction).
enum CallResult {
    callOK = 0,
    callParamRequired,  // a parameter of the list was not given
    callBadParamCount,  // more bare values than parameters, or any for a command taking none
    callBadCommand,     // the command is not in the table
    callBadParam,       // an unknown name, a name given twice, a bare value after a named one
};

namespace larkpost {

// Calls a handler with one decoded text per parameter, in list order.
using HandlerThunk = void (*)(CHttpServer& server, CHttpServerContext* context,
                              const LPCTSTR* values);

struct ParseMapEntry {
    // Command: parameters from the parameter text. DefaultCommand: names the
    // command a request without one runs. BodyCommand: a POST's handler that
    // reads the request body itself (any form encoding), chosen by the URL's
    // query text alone before the body is read.
    enum class Kind { Command, DefaultCommand, BodyCommand };
    Kind kind;
    const char* name;        // the command; for DefaultCommand, the command it runs
    HandlerThunk handler;    // null for DefaultCommand
    const BYTE* paramTypes;  // one ITS_* per parameter; null when there are none
    int paramCount;
    const char* paramNames;  // blank-separated names in list order; "" when none
};

using ParseMap = std::span<const ParseMapEntry>;

// The command row named `name` (without regard to case), or null.
const ParseMapEntry* FindCommand(ParseMap map, std::string_view name);
// The body-command row named `name` (without regard to case), or null.
const ParseMapEntry* FindBodyCommand(ParseMap map, std::string_view name);
// The command row that the default-command row names, or null.
const ParseMapEntry* FindDefaultCommand(ParseMap map);
// Index of `name` (without regard to case) in the entry's parameter list, or -1.
int FindParameter(const ParseMapEntry& entry, std::string_view name);

namespace detail {

constexpr bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

constexpr int CountNames(const char* list) {
    int count = 0;
    bool inName = false;
    for (; *list != '\0'; ++list) {
        if (IsBlank(*list)) {
            inName = false;
        } else if (!inName) {
            inName = true;
            ++count;
        }
    }
    return count;
}

constexpr char FoldCase(char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
}

constexpr bool SameNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldCase(*a) != FoldCase(*b)) {
            return false;
        }
    }
    return *a == *b;
}

template <auto Handler>
struct HandlerTraits;

template <typename Server, typename... Args, void (Server::*Handler)(CHttpServerContext*, Args...)>
struct HandlerTraits<Handler> {
    static_assert((std::is_same_v<Args, LPCTSTR> && ...),
                  "a handler takes its parameters as zero-terminated texts");
    static constexpr int kArity = static_cast<int>(sizeof...(Args));

    static void Call(CHttpServer& server, CHttpServerContext* context, const LPCTSTR* values) {
        CallWith(server, context, values, std::make_index_sequence<sizeof...(Args)>());
    }

    template <std::size_t... I>
    static void CallWith(CHttpServer& server, CHttpServerContext* context,
                         [[maybe_unused]] const LPCTSTR* values, std::index_sequence<I...>) {
        (static_cast<Server&>(server).*Handler)(context, values[I]...);
    }
};

template <BYTE... Types>
inline constexpr BYTE kParamTypes[] = {Types...};

}  // namespace detail

// A command row: `name` runs `Handler`, whose parameters are declared by
// `Types` (ITS_EMPTY alone, or one ITS_PSTR or ITS_PSTR_ENCODED per text) and
// named in `names`.
// A mismatch between the three is a compile-time error.
template <auto Handler, BYTE... Types>
consteval ParseMapEntry ParseCommand(const char* name, const char* names = "") {
    using Traits = detail::HandlerTraits<Handler>;
    constexpr bool takesNone = sizeof...(Types) == 1 && ((Types == ITS_EMPTY) && ...);
    static_assert(takesNone || (sizeof...(Types) > 0 &&
                                ((Types == ITS_PSTR || Types == ITS_PSTR_ENCODED) && ...)),
                  "parameter types are ITS_EMPTY alone or ITS_PSTR (or ITS_PSTR_ENCODED) each");
    static_assert(
        takesNone ? Traits::kArity == 0 : static_cast<int>(sizeof...(Types)) == Traits::kArity,
        "the declared parameter types do not match the handler");
    if (detail::CountNames(names) != Traits::kArity) {
        throw "the parameter names do not match the handler";
    }
    if constexpr (takesNone) {
        return {ParseMapEntry::Kind::Command, name, &Traits::Call, nullptr, 0, names};
    } else {
        return {ParseMapEntry::Kind::Command,  name,           &Traits::Call,
                detail::kParamTypes<Types...>, Traits::kArity, names};
    }
}

// A body-command row: a POST whose query text is `name` runs `Handler`,
// which takes the request context alone and reads the body through it.
template <auto Handler>
consteval ParseMapEntry ParseBodyCommand(const char* name) {
    static_assert(detail::HandlerTraits<Handler>::kArity == 0,
                  "a body command takes the request context alone");
    return {ParseMapEntry::Kind::BodyCommand,
            name,
            &detail::HandlerTraits<Handler>::Call,
            nullptr,
            0,
            ""};
}

// The default-command row: the request that names no command runs `command`.
consteval ParseMapEntry DefaultParseCommand(const char* command) {
    return {ParseMapEntry::Kind::DefaultCommand, command, nullptr, nullptr, 0, ""};
}

// True when the command names (body commands' too) are unique and there is
// exactly one default row, naming a command of the table. Meant for a static_assert beside the
// table.
constexpr bool IsWellFormedParseMap(ParseMap map) {
    int defaults = 0;
    for (const ParseMapEntry& row : map) {
        if (row.kind == ParseMapEntry::Kind::DefaultCommand) {
            ++defaults;
            bool found = false;
            for (const ParseMapEntry& other : map) {
                found = found || (other.kind == ParseMapEntry::Kind::Command &&
                                  detail::SameNoCase(other.name, row.name));
            }
            if (!found) {
                return false;
            }
            continue;
        }
        for (const ParseMapEntry& other : map) {
            if (&other != &row && other.kind != ParseMapEntry::Kind::DefaultCommand &&
                detail::SameNoCase(other.name, row.name)) {
                return false;
            }
        }
    }
    return defaults == 1;
}

}  // namespace larkpost
