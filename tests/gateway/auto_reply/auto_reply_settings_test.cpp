// A form's auto-reply settings: read with their defaults, refused without
// what an auto-reply needs (a bot check, a rate, the visitor's address, the
// spool) with the line at fault, and a template that can't be read or parsed
// refusing the snapshot's auto-replies with its file and line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "gateway/auto_reply/auto_replies.h"
#include "gateway/policy/operator_policy.h"

namespace {

using larkpost::OperatorPolicy;
using larkpost::ParseOperatorPolicy;
using larkpost::PolicyError;

// The pieces below are joined into policies, and the tests expect errors at exact line numbers. A
// line added to or taken from a piece shifts the numbers expected further down.
const std::string kGlobal =
    "server = 127.0.0.1\nsender = forms@example.org\nspool = /var/lib/larkpost/spool.sqlite\n";
const std::string kCheck = "bot-check = altcha\naltcha-key-file = /etc/larkpost/altcha.key\n";
const std::string kRate = "send-rate = 5/hour\n";
const std::string kForm = "[form contact]\nto = team@example.org\nreply-to-field = email\n";
const std::string kReply =
    "auto-reply-template = /etc/larkpost/thanks.txt\nauto-reply-subject = Thank you, we read it\n";

// Three forms in one policy: one takes the default interval, one has no auto-reply, and one sets
// its own interval. The bot check and the rate are given once, above the sections, and serve both
// forms that reply.
TEST(AutoReplySettings, ReadWithTheirDefaultAndTheGlobalCheckAndRate) {
    OperatorPolicy policy;
    PolicyError error;
    ASSERT_TRUE(
        ParseOperatorPolicy(kGlobal + kCheck + kRate + kForm + kReply +
                                "[form jobs]\nto = jobs@example.org\n"
                                "[form short]\nto = a@example.org\nreply-to-field = email\n" +
                                kReply + "auto-reply-interval = 3s\n",
                            &policy, &error))
        << "line " << error.line << ": " << error.reason;
    const larkpost::AutoReplySettings& contact = policy.DefinedForms().Find("contact")->autoReply;
    EXPECT_TRUE(contact.IsOn());
    EXPECT_EQ(contact.TemplatePath(), "/etc/larkpost/thanks.txt");
    EXPECT_EQ(contact.Subject(), "Thank you, we read it");
    EXPECT_EQ(contact.IntervalMs(), larkpost::kDefaultAutoReplyIntervalMs);
    // The section without auto-reply settings stands between two that have them, so nothing may
    // carry over from the form before it.
    EXPECT_FALSE(policy.DefinedForms().Find("jobs")->autoReply.IsOn());
    // "3s" is held in milliseconds, 3 * 1000.
    EXPECT_EQ(policy.DefinedForms().Find("short")->autoReply.IntervalMs(), 3000);
}

TEST(AutoReplySettings, RefusedWithoutWhatAnAutoReplyNeeds) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* reasonPart;
    };
    // kGlobal is lines 1-3, kCheck 4-5, kRate 6; the form's section follows.
    const Case kCases[] = {
        {"no bot check", kGlobal + kRate + kForm + kReply, 8, "needs a bot-check"},
        {"no rate", kGlobal + kCheck + kForm + kReply, 9, "needs a send-rate"},
        {"no reply-to-field",
         kGlobal + kCheck + kRate + "[form contact]\nto = team@example.org\n" + kReply, 9,
         "needs reply-to-field"},
        {"no spool",
         "server = 127.0.0.1\nsender = forms@example.org\n" + kCheck + kRate + kForm + kReply, 9,
         "needs spool"},
        {"no subject",
         kGlobal + kCheck + kRate + kForm + "auto-reply-template = /etc/larkpost/thanks.txt\n", 10,
         "needs auto-reply-subject"},
        {"a subject without a template",
         kGlobal + kCheck + kRate + kForm + "auto-reply-subject = Thanks\n", 10,
         "auto-reply-subject needs auto-reply-template"},
        {"an interval without a template",
         kGlobal + kCheck + kRate + kForm + "auto-reply-interval = 1d\n", 10,
         "auto-reply-interval needs auto-reply-template"},
        {"an interval too short",
         kGlobal + kCheck + kRate + kForm + kReply + "auto-reply-interval = 999ms\n", 12,
         "from 1s to 365d"},
        {"an interval too long",
         kGlobal + kCheck + kRate + kForm + kReply + "auto-reply-interval = 366d\n", 12,
         "from 1s to 365d"},
        {"an interval without a unit",
         kGlobal + kCheck + kRate + kForm + kReply + "auto-reply-interval = 7\n", 12,
         "auto-reply-interval needs a duration"},
        {"a template twice",
         kGlobal + kCheck + kRate + kForm + kReply +
             "auto-reply-template = /etc/larkpost/other.txt\n",
         12, "already set on line 10"},
        {"a subject of 201 bytes",
         kGlobal + kCheck + kRate + kForm +
             "auto-reply-template = /t\nauto-reply-subject = " + std::string(201, 'a') + "\n",
         11, "auto-reply-subject wants 1 to 200 bytes"},
        {"a relative template path",
         kGlobal + kCheck + kRate + kForm + "auto-reply-template = thanks.txt\n", 10,
         "auto-reply-template wants an absolute path"},
        {"outside a form", kGlobal + kReply, 4, "belongs in a [form NAME] section"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line) << error.reason;
        // A part of the reason is enough to show that the intended rule refused the policy, and
        // not another that fails on the same line.
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
    // Each at its edge is taken.
    for (const std::string edge : {"1s", "365d"}) {
        // Both limits are inclusive: 1s passes where 999ms was refused, and 365d where 366d was.
        SCOPED_TRACE(edge);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_TRUE(ParseOperatorPolicy(
            kGlobal + kCheck + kRate + kForm + kReply + "auto-reply-interval = " + edge + "\n",
            &policy, &error))
            << error.reason;
    }
}

// For the step after parsing, where AutoReplies::Build reads the template files and opens the
// ledger. These need real paths, so each test gets a directory of its own.
class AutoRepliesBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "larkpost-auto-replies-XXXXXX";
        ASSERT_NE(mkdtemp(m_dir.data()), nullptr);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0); }

    // The policy with its template's text `text` (none written when null).
    OperatorPolicy Policy(const char* text) {
        const std::string path = m_dir + "/thanks.txt";
        // Null leaves the directory as it is and doesn't delete a file written earlier; a caller
        // that wants none must remove it first. The unnamed stream closes at the end of its
        // statement, so the text is on disk before the policy is built.
        if (text != nullptr) {
            std::ofstream(path) << text;
        }
        OperatorPolicy policy;
        PolicyError error;
        // Parsing takes the template's path without opening the file, so this succeeds even when
        // none was written. A missing or broken template comes to light in Build.
        EXPECT_TRUE(ParseOperatorPolicy(
            "server = 127.0.0.1\nsender = forms@example.org\nspool = " + m_dir + "/spool.sqlite\n" +
                kCheck + kRate + kForm + "auto-reply-template = " + path +
                "\nauto-reply-subject = Thanks\n",
            &policy, &error))
            << error.reason;
        return policy;
    }

    std::string m_dir;
};

// Build is given the previous AutoReplies, or null at the first start. From it the new one takes
// over the open ledger while reading the templates afresh.
TEST_F(AutoRepliesBuild, TemplatesReadAndTheLedgerKeptForTheSameFile) {
    std::shared_ptr<const larkpost::AutoReplies> first;
    int line = 0;
    std::string reason;
    ASSERT_TRUE(
        larkpost::AutoReplies::Build(Policy("Thanks: {{id}}\n"), nullptr, &first, &line, &reason))
        << reason;
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->TemplateFor("contact"), nullptr);
    // A form without an auto-reply gives null, so callers have to check before they use the
    // template.
    EXPECT_EQ(first->TemplateFor("jobs"), nullptr);
    std::shared_ptr<const larkpost::AutoReplies> second;
    // Writes new text to the same template path, and the spool path stays the same too, as it
    // would when an operator edits the template and reloads.
    ASSERT_TRUE(larkpost::AutoReplies::Build(Policy("Thanks again\n"), first.get(), &second, &line,
                                             &reason));
    // Compares addresses, not contents. Both objects are still alive here, so equal addresses mean
    // one shared ledger and not a new one placed where the old one was.
    EXPECT_EQ(&second->Ledger(), &first->Ledger());  // a reload keeps it

    // No form with an auto-reply: nothing built, nothing refused.
    OperatorPolicy none;
    PolicyError error;
    ASSERT_TRUE(
        ParseOperatorPolicy("server = 127.0.0.1\nsender = f@example.org\n[form a]\nto = "
                            "a@example.org\n",
                            &none, &error));
    // Starts out non-null on purpose: the null found afterwards shows that Build cleared the
    // result and did not just leave it untouched.
    std::shared_ptr<const larkpost::AutoReplies> empty = first;
    EXPECT_TRUE(larkpost::AutoReplies::Build(none, nullptr, &empty, &line, &reason));
    EXPECT_EQ(empty, nullptr);
}

// Two line numbers are involved. The `line` result is the policy's line that names the template,
// while a line within the template file stands in the reason's text.
TEST_F(AutoRepliesBuild, ATemplateThatCantBeReadOrParsedRefusesWithItsFileAndLine) {
    struct Case {
        const char* name;
        const char* text;  // null: no file
        const char* reasonPart;
    };
    // The partial's tag is on the template's second line and the reason must say so. For the
    // unclosed section the test asks for some line number without fixing which.
    const Case kCases[] = {
        {"no file", nullptr, "thanks.txt"},
        {"an unclosed section", "Thanks\n\n{{#id}}\n", ", line "},
        {"a partial", "Thanks\n{{> other}}\n", ", line 2"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Policy leaves an existing file in place when the text is null, so without this a "no
        // file" row placed after another would find that row's template. The first removal finds
        // nothing, and its result is ignored.
        std::remove((m_dir + "/thanks.txt").c_str());
        std::shared_ptr<const larkpost::AutoReplies> built;
        int line = 0;
        std::string reason;
        EXPECT_FALSE(
            larkpost::AutoReplies::Build(Policy(row.text), nullptr, &built, &line, &reason));
        // Nine lines come before it: three global ones, two for the check, one for the rate and
        // three of the form's section.
        EXPECT_EQ(line, 10);  // the auto-reply-template's line
        EXPECT_NE(reason.find("auto-reply-template " + m_dir + "/thanks.txt"), std::string::npos)
            << reason;
        EXPECT_NE(reason.find(row.reasonPart), std::string::npos) << reason;
    }
}

}  // namespace
