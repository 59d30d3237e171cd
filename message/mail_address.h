// CMailAddress: one mailbox as a value, a display name (may be empty) and the
// address proper. Stores exactly what it is given; validates and trims nothing.
// A plain value: copies are independent, one object per thread at a time.
#pragma once

#include "platform/cstring.h"

class CMailAddress {
  public:
    CMailAddress() = default;
    CMailAddress(const CString& friendlyName, const CString& emailAddress);

    // "name <address>" when FriendlyName is not empty, else the bare address.
    CString GetDisplayText() const;

    CString FriendlyName;
    CString EmailAddress;
};
