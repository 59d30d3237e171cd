// Page resources by number and type, and the string table.
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/last_error.h"

namespace larkpost {
namespace {

const BYTE kPage[] = {'<', 'p', '>', '\r', '\n'};
const BYTE kOther[] = {'x'};
// Number 105 is listed only under a second type, so the lookups below can tell a missing number
// from a missing type.
const ResourceEntry kResources[] = {
    {RT_HTML, 104, kPage, sizeof(kPage)},
    {RT_HTML + 1, 105, kOther, sizeof(kOther)},
};
const StringEntry kStrings[] = {{102, "Larkpost ISAPI module"}};
const ResourceTable kTable{kResources, kStrings};

TEST(Resources, PagesByNumberAndType) {
    HRSRC found = FindResource(&kTable, 104, RT_HTML);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(&kTable, found), sizeof(kPage));
    const void* bytes = LockResource(LoadResource(&kTable, found));
    EXPECT_EQ(std::memcmp(bytes, kPage, sizeof(kPage)), 0);

    // Type RT_HTML exists but has no 105, which reports a missing name; type 99 has no entry at
    // all, which reports a missing type even though 104 exists.
    SetLastError(0);
    EXPECT_EQ(FindResource(&kTable, 105, RT_HTML), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResource(&kTable, 104, 99), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // The null a failed find returns can be passed on: it gives size 0 and a null pointer.
    EXPECT_EQ(SizeofResource(&kTable, nullptr), 0u);
    EXPECT_EQ(LockResource(LoadResource(&kTable, nullptr)), nullptr);
}

TEST(Resources, LoadStringCutsToTheBuffer) {
    char buffer[256];
    EXPECT_EQ(LoadString(&kTable, 102, buffer, sizeof(buffer)), 21);
    EXPECT_STREQ(buffer, "Larkpost ISAPI module");

    // Nine bytes hold eight characters and the terminator; the result counts the characters
    // copied, not the full 21.
    char small[9];
    EXPECT_EQ(LoadString(&kTable, 102, small, sizeof(small)), 8);
    EXPECT_STREQ(small, "Larkpost");

    // A missing string also empties the buffer, which still holds the earlier text here.
    SetLastError(0);
    EXPECT_EQ(LoadString(&kTable, 103, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace larkpost
