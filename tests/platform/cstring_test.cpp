/*
 * Exercises a byte string that carries its own length, from copying and searching to formatting
 * and direct writes into its buffer.
 */
#include "platform/cstring.h"

#include <gtest/gtest.h>

TEST(CString, HoldsBytesPastZeroAndCopiesByValue) {
    CString a("ab\0cd", 5);
    EXPECT_EQ(a.GetLength(), 5);
    CString b = a;
    a = "x";
    EXPECT_EQ(b.GetLength(), 5);
    EXPECT_EQ(a, "x");
    EXPECT_STREQ(CString(static_cast<const char*>(nullptr)).GetString(), "");
}

TEST(CString, SearchTrimReplaceFormat) {
    const CString s("Ann <ann@x>");
    EXPECT_EQ(s.FindOneOf("<>"), 4);
    EXPECT_EQ(s.FindOneOf("\r\n"), -1);

    CString t("Send \r\n");
    t.TrimRight(" \r\n");
    EXPECT_EQ(t, "Send");
    CString all("   ");
    all.TrimRight(" ");
    EXPECT_TRUE(all.IsEmpty());

    CString r("a\r\nb\rc");
    EXPECT_EQ(r.Replace('\r', ' '), 2);
    EXPECT_EQ(r, "a \nb c");

    CString f;
    f.Format("%s <%s> %d", "N", "a@b", -7);
    EXPECT_EQ(f, "N <a@b> -7");
    // Appended right behind the -7, so the digits run together.
    f.AppendFormat("%05d", 42);
    EXPECT_EQ(f, "N <a@b> -700042");
}

TEST(CString, BufferAccess) {
    CString s;
    char* p = s.GetBuffer(8);
    p[0] = 'h';
    p[1] = 'i';
    // The zero marks the end: ReleaseBuffer takes the new length from it, 2 here and not the 8
    // asked for.
    p[2] = '\0';
    s.ReleaseBuffer();
    EXPECT_EQ(s, "hi");
}
