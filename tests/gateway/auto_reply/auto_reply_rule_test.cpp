// Who gets an auto-reply, who it is from, and the marks its header carries.
#include "gateway/auto_reply/auto_reply_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/policy/operator_policy.h"

namespace {

using larkpost::AutoReplyVerdict;

// Builds the settings through the policy's own reader, which writes into the object it was given.
// With `on` false they stay as constructed, which is a form without an auto-reply.
larkpost::AutoReplySettings Settings(bool on) {
    larkpost::AutoReplySettings settings;
    if (on) {
        std::string reason;
        larkpost::AutoReplySettingsReader reader(&settings);
        EXPECT_TRUE(reader.Apply(1, "auto-reply-template", "/etc/larkpost/thanks.txt", &reason));
        EXPECT_TRUE(reader.Apply(2, "auto-reply-subject", "Thank you", &reason));
    }
    return settings;
}

TEST(AutoReplyRule, OnlyAPlainMailboxOfAFormWithOneGetsAReply) {
    struct Case {
        const char* name;
        bool on;
        const char* address;
        AutoReplyVerdict want;
    };
    const Case kCases[] = {
        {"a form without", false, "ann@example.org", AutoReplyVerdict::None},
        {"a plain address", true, "ann@example.org", AutoReplyVerdict::Claim},
        {"a subaddress", true, "ann+forms@mail.example.org", AutoReplyVerdict::Claim},
        {"no address", true, "", AutoReplyVerdict::NoAddress},
        {"the percent hack", true, "ann%victim.example@example.org", AutoReplyVerdict::NoAddress},
        {"a bang path", true, "victim!ann@example.org", AutoReplyVerdict::NoAddress},
        {"a quoted local part", true, "\"a b\"@example.org", AutoReplyVerdict::NoAddress},
        {"a domain literal", true, "ann@[192.0.2.1]", AutoReplyVerdict::NoAddress},
        {"no domain", true, "ann@", AutoReplyVerdict::NoAddress},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(larkpost::JudgeAutoReply(Settings(row.on), row.address), row.want);
    }
}

TEST(AutoReplyRule, FromTheRelaysSenderElseTheFormsFirstTo) {
    EXPECT_EQ(larkpost::AutoReplyFrom("forms@example.org", {"team@example.org"}),
              "forms@example.org");
    // With an empty sender the first recipient is taken alone; the second must not appear.
    EXPECT_EQ(larkpost::AutoReplyFrom("", {"team@example.org", "boss@example.org"}),
              "team@example.org");
}

// The marks must follow the last header line and precede the empty line, since whatever comes
// after that line is body text. Auto-Submitted tells other automatic responders not to answer,
// which keeps two of them from replying to each other without end.
TEST(AutoReplyRule, HeaderMarksGoBeforeTheEmptyLine) {
    EXPECT_EQ(larkpost::WithAutoReplyLines("From: a@example.org\r\nSubject: Hi\r\n\r\n"),
              "From: a@example.org\r\nSubject: Hi\r\nAuto-Submitted: auto-replied\r\n"
              "X-Auto-Response-Suppress: All\r\n\r\n");
}

}  // namespace
