// The three recipient lists of CMailMessage and the parser that fills them
// from free text.
#include <string_view>

#include "message/mail_message.h"
#include "platform/last_error.h"

namespace {

// The six white-space characters trimmed from both ends of a name and an address.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// Returns a view into `text`, so it's valid only as long as the characters behind that are. Text
// of nothing but white space gives an empty view.
std::string_view Trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

CArray<CMailAddress>& CMailMessage::ListOf(RecipientKind kind) {
    switch (kind) {
        case RecipientKind::Cc:
            return CcRecipients;
        case RecipientKind::Bcc:
            return BccRecipients;
        case RecipientKind::To:
            break;
    }
    // To shares this return with any value outside the enumeration, so a reference is always
    // available.
    return ToRecipients;
}

const CArray<CMailAddress>& CMailMessage::ListOf(RecipientKind kind) const {
    // Reuses the choice above; the cast is harmless because that overload only selects a list, and
    // the result is const again.
    return const_cast<CMailMessage*>(this)->ListOf(kind);
}

int CMailMessage::AddRecipient(const CMailAddress& address, RecipientKind kind) {
    return static_cast<int>(ListOf(kind).Add(address));
}

int CMailMessage::GetRecipientCount(RecipientKind kind) const {
    return static_cast<int>(ListOf(kind).GetSize());
}

// Returns a copy. GetAt doesn't check the index, which must lie from 0 to GetRecipientCount(kind)
// - 1.
CMailAddress CMailMessage::GetRecipient(int index, RecipientKind kind) const {
    return ListOf(kind).GetAt(index);
}

// Appends to the list without clearing it. "Ann <x>; y" adds x with the name Ann, then y with an
// empty name. On FALSE, entries ahead of the malformed one have already been added.
BOOL CMailMessage::ParseRecipients(const CString& text, RecipientKind kind) {
    const std::string_view all = text.View();
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find_first_of(",;", start);
        if (end == std::string_view::npos) {
            end = all.size();
        }
        const std::string_view entry = all.substr(start, end - start);
        // When no separator is left, this puts start past the size and ends the loop; without the
        // + 1 the same separator would be found forever.
        start = end + 1;

        std::string_view name;
        std::string_view address = entry;
        const size_t open = entry.find('<');
        if (open != std::string_view::npos) {
            name = entry.substr(0, open);
            const size_t close = entry.find('>');
            // A ">" ahead of the "<" makes the entry malformed, and the length computed below
            // would wrap around.
            if (close != std::string_view::npos && close < open) {
                SetLastError(ERROR_INVALID_DATA);
                return FALSE;
            }
            // Without any ">", the rest of the entry after "<" is the address.
            address = close == std::string_view::npos ? entry.substr(open + 1)
                                                      : entry.substr(open + 1, close - open - 1);
        }
        address = Trimmed(address);
        // Skips empty entries without an error, such as those from doubled or trailing separators,
        // or a name followed by "<>".
        if (!address.empty()) {
            AddRecipient(CMailAddress(CString(Trimmed(name)), CString(address)), kind);
        }
    }
    return TRUE;
}
