/*
 * Checks the text that CMailAddress shows for a name and an address, and that it keeps both texts
 * exactly as given. A table covers the display forms; a separate test covers storage, copies and
 * the default state.
 */
#include "message/mail_address.h"

#include <gtest/gtest.h>

namespace {

struct DisplayCase {
    const char* name;
    const char* friendlyName;
    const char* emailAddress;
    const char* display;
};

// Angle brackets appear as soon as the name is not empty, even if it is a single blank or the
// address is missing. No quoting or encoding happens at this stage.
const DisplayCase kDisplayCases[] = {
    {"name and address", "Ann", "ann@example.org", "Ann <ann@example.org>"},
    {"address alone", "", "ann@example.org", "ann@example.org"},
    {"quotes kept as stored", "\"Doe, Ann\"", "ann@x", "\"Doe, Ann\" <ann@x>"},
    {"blank name counts as a name", " ", "ann@x", "  <ann@x>"},
    {"name without address", "Ann", "", "Ann <>"},
    {"both empty", "", "", ""},
    {"bytes outside US-ASCII pass through", "J\xc3\xbcrgen", "j@x", "J\xc3\xbcrgen <j@x>"},
};

TEST(CMailAddress, DisplayText) {
    for (const DisplayCase& row : kDisplayCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CMailAddress(row.friendlyName, row.emailAddress).GetDisplayText(), row.display);
    }
}

TEST(CMailAddress, StoresTextsUnchangedAndCopiesAreIndependent) {
    CMailAddress source(" Ann ", " <ann@x> ");
    EXPECT_EQ(source.FriendlyName, " Ann ");
    EXPECT_EQ(source.EmailAddress, " <ann@x> ");
    const CMailAddress copy = source;
    // Assigning to the source after the copy was made shows that the copy holds its own texts.
    source = CMailAddress("Bob", "bob@y");
    EXPECT_EQ(copy.FriendlyName, " Ann ");
    EXPECT_EQ(copy.EmailAddress, " <ann@x> ");
    EXPECT_TRUE(CMailAddress().FriendlyName.IsEmpty());
    EXPECT_TRUE(CMailAddress().EmailAddress.IsEmpty());
}

}  // namespace
