/*
 * Joins a mailbox's two texts without quoting; a name of one blank still counts as a name.
 */
#include "message/mail_address.h"

CMailAddress::CMailAddress(const CString& friendlyName, const CString& emailAddress)
    : FriendlyName(friendlyName), EmailAddress(emailAddress) {}

CString CMailAddress::GetDisplayText() const {
    if (FriendlyName.GetLength() == 0) {
        return EmailAddress;
    }
    CString text;
    text.Format("%s <%s>", FriendlyName.GetString(), EmailAddress.GetString());
    return text;
}
