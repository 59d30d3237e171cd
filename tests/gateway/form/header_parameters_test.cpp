// Header values with parameters as browsers and mail libraries write them in
// a form's body: quoted and bare values, RFC 2231's encoded and continued
// ones, and the texts that are refused.
#include "gateway/form/header_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// Runs one table of header values through ParseHeaderValue and checks the verdict, the main value
// and the parameters, first as a whole list and then by name through FindParameter. The main value
// and the parameter names are expected in lower case, parameter values as sent once quotes and
// encodings are undone. Refused texts are checked for the refusal alone.
struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string value;
    Parameters parameters;
};

const Case kCases[] = {
    {"a quoted name", "form-data; name=\"a b\"", true, "form-data", {{"name", "a b"}}},
    {"case folded, bare values, blanks around",
     " FORM-DATA ;NAME = a ;  FileName=\"x.txt\" ",
     true,
     "form-data",
     {{"name", "a"}, {"filename", "x.txt"}}},
    {"a type with its boundary",
     "multipart/form-data; boundary=----WebKitFormBoundaryAbC",
     true,
     "multipart/form-data",
     {{"boundary", "----WebKitFormBoundaryAbC"}}},
    {"a quoted boundary with blanks and colons",
     "Multipart/Form-Data; boundary=\"a b:c\"",
     true,
     "multipart/form-data",
     {{"boundary", "a b:c"}}},
    {"escaped quote and backslash, a path's backslashes kept",
     "form-data; name=\"a\\\"b\\\\c\"; filename=\"C:\\dir\\f.txt\"",
     true,
     "form-data",
     {{"name", "a\"b\\c"}, {"filename", "C:\\dir\\f.txt"}}},
    {"UTF-8 bytes as a browser sends them",
     "form-data; filename=\"\xD0\x9F.txt\"",
     true,
     "form-data",
     {{"filename", "\xD0\x9F.txt"}}},
    {"RFC 2231 in UTF-8",
     "form-data; filename*=utf-8''%C3%A9t%C3%A9.txt",
     true,
     "form-data",
     {{"filename", "\xC3\xA9t\xC3\xA9.txt"}}},
    {"RFC 2231 with a language",
     "form-data; filename*=UTF-8'en'%E2%82%AC%2",
     true,
     "form-data",
     {{"filename", "\xE2\x82\xAC%2"}}},
    {"RFC 2231's %25 is a percent sign, and what follows it is text",
     "form-data; filename*=utf-8''50%2541%25.txt",
     true,
     "form-data",
     {{"filename", "50%41%.txt"}}},
    {"RFC 2231 in ISO 8859-1 becomes UTF-8",
     "form-data; filename*=iso-8859-1''caf%E9",
     true,
     "form-data",
     {{"filename", "caf\xC3\xA9"}}},
    {"RFC 2231 sections joined in number order",
     "form-data; filename*1*=%A9; filename*0*=utf-8''%C3; filename*2=\".t xt\"",
     true,
     "form-data",
     {{"filename", "\xC3\xA9.t xt"}}},
    {"the RFC 2231 form wins over the plain one",
     "form-data; filename=\"plain.txt\"; filename*=utf-8''%C3%A9.txt",
     true,
     "form-data",
     {{"filename", "\xC3\xA9.txt"}}},
    {"a trailing semicolon", "form-data; name=a;", true, "form-data", {{"name", "a"}}},
    {"no parameters", "text/plain", true, "text/plain", {}},

    {"an unclosed quote", "form-data; name=\"a", false, "", {}},
    {"a name given twice", "form-data; name=a; NAME=b", false, "", {}},
    {"a section given twice", "form-data; f*0=a; f*0=b", false, "", {}},
    {"a section missing", "form-data; f*0=a; f*2=b", false, "", {}},
    {"sections beside the single encoded form", "form-data; f*0=a; f*=utf-8''b", false, "", {}},
    {"a section number past the bound", "form-data; f*64=a", false, "", {}},
    {"a section number with a leading zero", "form-data; f*01=a", false, "", {}},
    {"an encoded value without its charset", "form-data; f*=abc", false, "", {}},
    {"a parameter without a name", "form-data; =a", false, "", {}},
    {"a parameter without a value", "form-data; name=", false, "", {}},
    {"no semicolon between", "form-data name=a", false, "", {}},
    {"a line feed in a quoted value", "form-data; name=\"a\nb\"", false, "", {}},
    {"a carriage return in a quoted value", "form-data; name=\"a\rb\"", false, "", {}},
    {"nothing", "", false, "", {}},
    {"a type without subtype", "multipart/", false, "", {}},
};

TEST(HeaderParameters, TableOfValues) {
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Made new for each row, so nothing found in one header can pass for a result of the next.
        larkpost::HeaderValue value;
        ASSERT_EQ(larkpost::ParseHeaderValue(row.text, &value), row.ok);
        if (!row.ok) {
            continue;
        }
        EXPECT_EQ(value.value, row.value);
        Parameters got;
        for (const larkpost::HeaderParameter& parameter : value.parameters) {
            got.emplace_back(parameter.name, parameter.value);
        }
        // The lists are compared whole and in order, so a plain filename kept beside the RFC 2231
        // one would fail here, even if a lookup by name found the right one.
        EXPECT_EQ(got, row.parameters);
        for (const auto& [name, expected] : row.parameters) {
            const std::string* found = larkpost::FindParameter(value, name);
            // A null pointer means not found; stopping here keeps the next line from reading
            // through it.
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, expected);
        }
        // No row has a parameter of this name, so the lookup must give null for an empty list as
        // well as a filled one.
        EXPECT_EQ(larkpost::FindParameter(value, "missing"), nullptr);
    }
}

}  // namespace
