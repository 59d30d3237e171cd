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

TEST(CString, SearchAndSlice) {
    const CString s("Ann <ann@x>");
    EXPECT_EQ(s.Find('<'), 4);
    EXPECT_EQ(s.Find('>', 11), -1);
    EXPECT_EQ(s.Find("ann", 1), 5);
    EXPECT_EQ(s.Find("", 99), -1);
    EXPECT_EQ(s.Left(3), "Ann");
    EXPECT_EQ(s.Mid(5, 5), "ann@x");
    EXPECT_EQ(s.Mid(50), "");
    EXPECT_EQ(s.Right(1), ">");
    EXPECT_EQ(s.Left(-1), "");
}

TEST(CString, TrimReplaceFormat) {
    CString s(" \t\r\n\v\fmid \f");
    s.Trim();
    EXPECT_EQ(s, "mid");
    CString all("   ");
    all.Trim();
    EXPECT_TRUE(all.IsEmpty());

    CString r("a\r\nb\rc");
    EXPECT_EQ(r.Replace('\r', ' '), 2);
    EXPECT_EQ(r, "a \nb c");
    EXPECT_EQ(r.Replace(" ", "--"), 2);
    EXPECT_EQ(r, "a--\nb--c");

    CString f;
    f.Format("%s <%s> %d", "N", "a@b", -7);
    EXPECT_EQ(f, "N <a@b> -7");
    f.AppendFormat("%05d", 42);
    EXPECT_EQ(f, "N <a@b> -700042");
}

TEST(CString, BufferAccess) {
    CString s;
    char* p = s.GetBuffer(8);
    p[0] = 'h';
    p[1] = 'i';
    p[2] = '\0';
    s.ReleaseBuffer();
    EXPECT_EQ(s, "hi");
}
