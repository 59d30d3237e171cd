// Fuzzes page formatting: the error pages 108 and 111 filled with two texts
// (an error number's place and a mail server's reply, untrusted), and the
// placeholder pass over any page text.
//
// Properties: a filled page is its stored text with the two inserted texts
// escaped in place of %1 and %2: no raw "<", ">" or double quote inside
// them, and unescaping gives the texts back, cut to their bound and marked
// when longer; over any page text, the pass adds no "<", ">" or double quote
// of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::string Unescaped(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kReferences[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        bool matched = false;
        for (const auto& [reference, ch] : kReferences) {
            if (text.substr(i, reference.size()) == reference) {
                out += ch;
                i += reference.size() - 1;
                matched = true;
                break;
            }
        }
        FUZZ_CHECK(matched, "raw '&' in an inserted text");
    }
    return out;
}

void CheckInserted(std::string_view inserted, std::string_view original) {
    FUZZ_CHECK(inserted.size() <= larkpost::kMaxInsertedPageBytes, "inserted text not bounded");
    FUZZ_CHECK(inserted.find_first_of("<>\"") == std::string_view::npos,
               "raw markup character in an inserted text");
    const bool cut = original.size() > larkpost::kMaxEchoedValueBytes;
    if (cut) {
        const size_t mark = inserted.size() - larkpost::kCutMark.size();
        FUZZ_CHECK(inserted.size() >= larkpost::kCutMark.size() &&
                       inserted.substr(mark) == larkpost::kCutMark,
                   "a cut text lacks its mark");
        inserted = inserted.substr(0, mark);
        original = original.substr(0, larkpost::kMaxEchoedValueBytes);
    }
    FUZZ_CHECK(Unescaped(inserted) == original, "inserted text does not unescape to the original");
}

size_t Count(std::string_view text, char ch) {
    size_t count = 0;
    for (char c : text) {
        count += c == ch ? 1 : 0;
    }
    return count;
}

// Page `id` holds "%1" and, later, "%2" once each, and no "<" between the two.
void CheckFilledPage(UINT id, const std::string& first, const std::string& second) {
    const std::string page(LoadHtmlPage(id).View());
    const size_t one = page.find("%1");
    const size_t two = page.find("%2");
    FUZZ_CHECK(one != std::string::npos && two != std::string::npos && one < two,
               "page lost its placeholders");
    const std::string_view before(page.data(), one);
    const std::string_view between(page.data() + one + 2, two - one - 2);
    const std::string_view after(page.data() + two + 2, page.size() - two - 2);

    const std::string filled(FormatHtmlPage(id, CString(first), CString(second)).View());
    FUZZ_CHECK(filled.size() >= page.size() - 4, "filled page too short");
    FUZZ_CHECK(filled.compare(0, before.size(), before) == 0, "text before %1 changed");
    FUZZ_CHECK(filled.compare(filled.size() - after.size(), after.size(), after) == 0,
               "text after %2 changed");
    const std::string_view middle(filled.data() + before.size(),
                                  filled.size() - before.size() - after.size());
    // The first "<" in the middle is the page's own, a known distance into `between`.
    const size_t ownMarkup = between.find('<');
    const size_t markup = middle.find('<');
    FUZZ_CHECK(ownMarkup != std::string_view::npos && markup != std::string_view::npos &&
                   markup >= ownMarkup,
               "page text between the placeholders lost");
    const size_t betweenAt = markup - ownMarkup;
    FUZZ_CHECK(middle.substr(betweenAt, between.size()) == between,
               "page text between the placeholders changed");
    CheckInserted(middle.substr(0, betweenAt), first);
    CheckInserted(middle.substr(betweenAt + between.size()), second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first text, then (after the first 0xFF byte) the second; a third
    // piece, when there is one, is a page text of its own.
    const size_t split = input.find('\xff');
    const std::string first(input.substr(0, split));
    std::string second;
    std::string page;
    if (split != std::string_view::npos) {
        const std::string_view rest = input.substr(split + 1);
        const size_t pageAt = rest.find('\xff');
        second = std::string(rest.substr(0, pageAt));
        if (pageAt != std::string_view::npos) {
            page = std::string(rest.substr(pageAt + 1));
        }
    }

    CheckFilledPage(IDR_HTML_SEND_FAILED, first, second);
    CheckFilledPage(IDR_HTML_CONNECT_FAILED, first, second);

    const std::string out(larkpost::FillPlaceholders(page, first, second).View());
    for (char markup : {'<', '>', '"'}) {
        FUZZ_CHECK(Count(out, markup) == Count(page, markup), "placeholder pass added markup");
    }
    return 0;
}
