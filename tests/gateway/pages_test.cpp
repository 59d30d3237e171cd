// The page store: every page exactly as the module stores it, and the
// placeholder filling of the pages that carry placeholders.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "gateway/page_store.h"
#include "gateway/resource_ids.h"

namespace larkpost {
namespace {

using namespace std::string_literals;

// Finds the stored page by its number: id 104 reads 104.html in the pages directory. Binary mode
// matters, as the tests look at single CR and LF bytes.
std::string ReadPageFile(UINT id) {
    std::ifstream in(std::string(LARKPOST_PAGES_DIR) + "/" + std::to_string(id) + ".html",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The layout shared by the error pages compared here, with CR LF line ends spelled out; only the
// two paragraphs differ between them.
std::string Frame(const std::string& first, const std::string& second) {
    return "<html>\r\n\r\n<head>\r\n<title>Larkpost</title>\r\n</head>\r\n\r\n<body>\r\n\r\n<p>" +
           first + "</p>\r\n\r\n<p>" + second + "</p>\r\n</body>\r\n</html>\r\n";
}

const std::string kFix = "This needs to be rectified in the client side code.";
// LoadHtmlPage returns the stored text unfilled, so %1 and %2 are expected literally here;
// FormatHtmlPage is what replaces them.
const std::string kLastError = "Last error was %1.<br>\r\nLastCommandResponse was &quot;%2&quot;.";

TEST(Pages, FramePagesAreExact) {
    struct Case {
        UINT id;
        std::string text;
    };
    const Case kCases[] = {
        {IDR_HTML_NO_OKPAGE,
         Frame("An error occurred while parsing the sending the <em>&quot;okpage&quot;</em> "
               "parameter.",
               kFix)},
        {IDR_HTML_SEND_FAILED, Frame("An error occurred while sending the email.", kLastError)},
        {IDR_HTML_NO_RECIPIENTS, Frame("At least one recipient must be specified.", kFix)},
        {IDR_HTML_CONNECT_FAILED,
         Frame("An error occurred while connecting to the mail server.", kLastError)},
        {IDR_HTML_NO_SERVER,
         Frame("An error occurred while parsing the <em>&quot;server&quot;</em> parameter.", kFix)},
        {IDR_HTML_NO_FROM,
         Frame("An error occurred while parsing the <em>&quot;from&quot;</em> parameter.", kFix)},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(LoadHtmlPage(row.id).Str(), row.text);
    }
}

// The stored files are what the module serves, byte for byte, and every line
// of every file ends with CR LF, the last one included.
TEST(Pages, ModuleServesTheFilesWithCrLfLines) {
    for (UINT id : {104u, 107u, 108u, 109u, 111u, 112u, 115u}) {
        SCOPED_TRACE(id);
        const std::string file = ReadPageFile(id);
        // Must stop the test: on an empty file, size() - 2 below would wrap around and substr
        // would throw.
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(LoadHtmlPage(id).Str(), file);
        EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
        // The two loops check the pairing from both sides: this one catches an LF without a CR
        // before it, the next a CR without an LF after it. The bounds tests come first so that
        // neither reads outside the file.
        for (size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 1)) {
            ASSERT_TRUE(at > 0 && file[at - 1] == '\r') << "bare LF at byte " << at;
        }
        for (size_t at = file.find('\r'); at != std::string::npos; at = file.find('\r', at + 1)) {
            ASSERT_TRUE(at + 1 < file.size() && file[at + 1] == '\n') << "bare CR at " << at;
        }
    }
}

// Looks for telling fragments only, so that a failure names the part that is gone; the byte
// comparison with the stored file is done in the test above.
TEST(Pages, DefaultPageHoldsTheSampleForm) {
    const std::string page = LoadHtmlPage(IDR_HTML_DEFAULT).Str();
    const char* kParts[] = {
        "<title>Larkpost.dll v1.22 - An ISAPI module to send SMTP mail.</title>",
        "<b><font face=\"Verdana\" size=\"6\">Larkpost v1.22</font></b>",
        "<b><font face=\"Arial\" size=\"5\">Sample Form</font></b>",
        "The sample below allows all of the Larkpost parameters to be changed.",
        "Internet (SMTP) mail",
        "guest books",
        "<script language=\"JScript\">",
        "function isValidEmailAddress(str)",
        "function ValidateMailFormData(frm)",
        "alert(\"Please enter a mail server\")",
        "alert(\"Please enter a valid email address\")",
        "alert(\"Please enter a subject line\")",
        "alert(\"Please enter a message body\")",
        "<form name=\"mailform\" method=\"POST\" action=\"larkpost.dll?Send\" "
        "onsubmit=\"return ValidateMailFormData(document.mailform)\">",
        "<table border=\"0\" width=\"632\">",
        "<textarea name=\"body\" rows=\"8\" cols=\"55\"></textarea>",
        "<p>: <input type=\"submit\" value=\"Send the email\"> "
        "<input type=\"reset\" value=\"Reset\"></p>",
    };
    for (const char* part : kParts) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    // The script must close inside the head. If the closing tag is missing, find gives npos, the
    // largest value, and the check fails too.
    EXPECT_LT(page.find("</script>"), page.find("</head>"));
    const std::pair<const char*, const char*> kRows[] = {
        {"Mail Server:", "server"},
        {"To:", "to"},
        {"Cc:", "cc"},
        {"Bcc:", "bcc"},
        {"Subject Prefix:", "subjectprefix"},
        {"Ok Page:", "okpage"},
        {"From:", "from"},
        {"Subject:", "subject"},
    };
    // Each row must start after the one before it. A missing row sets this to npos, so the rows
    // after it are reported as out of order as well; the first failure is the one to read.
    size_t previous = 0;
    for (const auto& [label, name] : kRows) {
        const std::string row =
            "<td bgcolor=\"#FFFF00\"><font face=\"Arial\">"s + label +
            "</font></td>\r\n    <td bgcolor=\"#FFFF00\"><input type=\"text\" name=\"" + name +
            "\" size=\"56\"></td>";
        const size_t at = page.find(row);
        EXPECT_NE(at, std::string::npos) << label;
        EXPECT_GT(at, previous) << label << " out of order";
        previous = at;
    }
}

// The optional table stands in for the module's own resources. Its entry is four bytes long, yet
// the page ends at the zero after "ab", so the stored size alone does not set the length.
TEST(Pages, MissingPageIsEmptyAndTextEndsAtAZeroByte) {
    EXPECT_TRUE(LoadHtmlPage(999).IsEmpty());
    EXPECT_TRUE(FormatHtmlPage(999, "1", "2").IsEmpty());

    const BYTE kZeroInside[] = {'a', 'b', 0, 'c'};
    const ResourceEntry kResources[] = {{RT_HTML, 1, kZeroInside, sizeof(kZeroInside)}};
    const ResourceTable table{kResources, {}};
    EXPECT_EQ(LoadHtmlPage(1, &table).Str(), "ab");
}

// An empty reply leaves the quotes around it in place with nothing between them, and the text
// around the placeholders is untouched.
TEST(Pages, ConnectFailurePageShowsCodeAndEmptyReply) {
    EXPECT_EQ(FormatHtmlPage(IDR_HTML_CONNECT_FAILED, "10060", "").Str(),
              Frame("An error occurred while connecting to the mail server.",
                    "Last error was 10060.<br>\r\nLastCommandResponse was &quot;&quot;."));
}

TEST(Pages, PagesWithoutPlaceholdersAreUnchanged) {
    for (UINT id : {104u, 107u, 109u, 112u, 115u}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(FormatHtmlPage(id, "x", "y"), LoadHtmlPage(id));
    }
}

// Filling is a single pass from left to right: inserted text is not scanned again, so a value of
// "%2" comes out as it is. In "%%1" the first percent sign stays and the second starts the
// placeholder, giving "%a". A value is cut to kMaxEchoedValueBytes first and escaped afterwards,
// so the cut cannot split an entity: with one byte of room left, "<<" becomes "&lt;" and the mark
// "&hellip;".
TEST(FillPlaceholders, TableOfTexts) {
    struct Case {
        const char* name;
        std::string page;
        std::string first;
        std::string second;
        std::string want;
    };
    const Case kCases[] = {
        {"both values", "[%1|%2]", "a", "b", "[a|b]"},
        {"repeated", "%2%1%2", "a", "b", "bab"},
        {"markup in a value is escaped", "%2", "", "<a href=\"x\">&</a>",
         "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"no second scan", "%1 %2", "%2", "%1", "%2 %1"},
        {"higher values become ?", "%3%9%A%Z", "a", "b", "????"},
        {"other percent signs stay", "%0 %a %% 100%", "a", "b", "%0 %a %% 100%"},
        {"percent before a placeholder", "%%1", "a", "b", "%a"},
        {"empty values", "<%1><%2>", "", "", "<><>"},
        {"reply text with line ends", "%2", "", "550 no\r\nsuch", "550 no\r\nsuch"},
        {"a value at the echo bound is whole", "[%1]", std::string(kMaxEchoedValueBytes, 'a'), "",
         "[" + std::string(kMaxEchoedValueBytes, 'a') + "]"},
        {"one byte past it is cut and marked", "[%1]", std::string(kMaxEchoedValueBytes, 'a') + "b",
         "", "[" + std::string(kMaxEchoedValueBytes, 'a') + "&hellip;]"},
        {"cut before escaping", "%2", "", std::string(kMaxEchoedValueBytes - 1, 'a') + "<<",
         std::string(kMaxEchoedValueBytes - 1, 'a') + "&lt;&hellip;"},
        {"a forged mark is escaped", "%1", "&hellip;", "", "&amp;hellip;"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(FillPlaceholders(row.page, row.first, row.second).Str(), row.want);
    }
}

// Whatever a mail server replies or a form holds, a page with placeholders
// stays within its stored text plus two cut and escaped values.
TEST(FillPlaceholders, EveryPageStaysSmallWhateverItEchoes) {
    // A quote is the worst case of the characters escaped here, growing from one byte to the six
    // of "&quot;". A million of them is meant to go far past the echo bound.
    const std::string quotes(1 << 20, '"');
    // The longest text one value can insert: six bytes for each echoed byte, plus eight for the
    // mark that shows the cut.
    std::string cut;
    for (size_t i = 0; i < kMaxEchoedValueBytes; ++i) {
        cut += "&quot;";
    }
    cut += "&hellip;";
    for (UINT id : {IDR_HTML_SEND_FAILED, IDR_HTML_CONNECT_FAILED, IDR_HTML_SERVER_REFUSED,
                    IDR_HTML_RECIPIENT_REFUSED, IDR_HTML_TOO_MANY_RECIPIENTS}) {
        SCOPED_TRACE(id);
        const std::string page = LoadHtmlPage(id).Str();
        const std::string filled = FormatHtmlPage(id, quotes.c_str(), quotes.c_str()).Str();
        // The allowance of two inserted values holds as long as a page uses each placeholder once;
        // a page that repeated one could exceed it.
        EXPECT_LE(filled.size(), page.size() + 2 * kMaxInsertedPageBytes);
        // Ties the constant to the worst case built above, so a change to the echo bound, the
        // escapes or the mark must change it too.
        EXPECT_EQ(cut.size(), kMaxInsertedPageBytes);
        // Shows that the size stays small because the value was cut, not because it was dropped.
        EXPECT_NE(filled.find(cut), std::string::npos);
    }
}

}  // namespace
}  // namespace larkpost
