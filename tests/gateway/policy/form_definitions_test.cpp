// The operator's forms in the policy text: sections and their names, each
// form setting and its refusals with their line, the global settings a form
// takes where it sets none, page-recipients and its default, and the
// warning for pages that may name any recipient.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/policy/operator_policy.h"

namespace {

using larkpost::FormDefinition;
using larkpost::OperatorPolicy;
using larkpost::ParseOperatorPolicy;
using larkpost::PolicyError;

// The relay every form needs, and its sender.
const std::string kRelay = "server = 127.0.0.1\nsender = forms@example.org\n";

// A failed parse is recorded but doesn't stop the test, and the policy is returned as the parser
// left it. Callers therefore check a pointer from Find before they follow it.
OperatorPolicy Parsed(const std::string& text) {
    OperatorPolicy policy;
    PolicyError error;
    EXPECT_TRUE(ParseOperatorPolicy(text, &policy, &error))
        << "line " << error.line << ": " << error.reason;
    return policy;
}

TEST(FormSections, EverySettingOfAForm) {
    const OperatorPolicy policy = Parsed(kRelay +
                                         "[form contact]\n"
                                         "to = team@example.org\n"
                                         "to = boss@example.org   # twice\n"
                                         "cc = copy@example.org\n"
                                         "bcc = archive@example.org\n"
                                         "subject-prefix = [Contact form]\n"
                                         "okpage = https://www.example.org/thanks\n"
                                         "errorpage = http://www.example.org/sorry?x=1\n"
                                         "required = name,email,body\n"
                                         "reply-to-field = email\n"
                                         "text-template = /etc/larkpost/contact.txt\n"
                                         "html-template = /etc/larkpost/contact.html\n"
                                         "\n"
                                         "[form Job_offer-2]\r\n"
                                         "to = jobs@example.org\r\n");
    ASSERT_EQ(policy.DefinedForms().All().size(), 2u);
    const FormDefinition* contact = policy.DefinedForms().Find("contact");
    ASSERT_NE(contact, nullptr);
    EXPECT_EQ(contact->line, 3);
    // A repeated to adds an address, where a repeated okpage is refused, and the order of the text
    // is kept. The trailing # comment and the blanks before it are not part of the value.
    EXPECT_EQ(contact->to, (std::vector<std::string>{"team@example.org", "boss@example.org"}));
    EXPECT_EQ(contact->cc, std::vector<std::string>{"copy@example.org"});
    EXPECT_EQ(contact->bcc, std::vector<std::string>{"archive@example.org"});
    // Brackets after the equals sign are plain text, not a section, and the blank inside is kept,
    // although a blank in a global value such as helo is refused.
    EXPECT_EQ(contact->subjectPrefix, "[Contact form]");
    EXPECT_EQ(contact->okpage, "https://www.example.org/thanks");
    EXPECT_EQ(contact->errorpage, "http://www.example.org/sorry?x=1");
    // One line split at its commas, unlike to, which takes a single address a line.
    EXPECT_EQ(contact->required, (std::vector<std::string>{"name", "email", "body"}));
    EXPECT_EQ(contact->replyToField, "email");
    EXPECT_EQ(contact->textTemplateFile, "/etc/larkpost/contact.txt");
    // The line of the setting, not of the form: two for kRelay, one for the header, and
    // text-template is the tenth setting, so 2 + 1 + 10 = 13.
    EXPECT_EQ(contact->textTemplateLine, 13);
    EXPECT_EQ(contact->htmlTemplateFile, "/etc/larkpost/contact.html");
    EXPECT_EQ(contact->htmlTemplateLine, 14);
    const FormDefinition* job = policy.DefinedForms().Find("Job_offer-2");
    ASSERT_NE(job, nullptr);
    // This section is written with CR LF line ends, which are read like the plain \n ends above
    // it.
    EXPECT_EQ(job->line, 16);
    // Settings the form leaves out are empty; nothing carries over from contact, the section
    // before it.
    EXPECT_TRUE(job->okpage.empty());
    EXPECT_TRUE(job->textTemplateFile.empty());
    EXPECT_TRUE(job->htmlTemplateFile.empty());
    EXPECT_EQ(policy.DefinedForms().Find("job_offer-2"), nullptr);  // names are exact
    // An empty name finds nothing, so it can't stand for the first form.
    EXPECT_EQ(policy.DefinedForms().Find(""), nullptr);
}

// The form plain sets only its to and shows what is taken over, while own overrides all five
// global settings. The global lines must stand above the first header, since the same names
// written after a header belong to that form.
TEST(FormSections, FormsTakeTheGlobalSettingsTheyDoNotSet) {
    const OperatorPolicy policy = Parsed(kRelay +
                                         "allow-origin = https://www.example.org\n"
                                         "send-rate = 5/minute\n"
                                         "honeypot = website\n"
                                         "max-attachments = 3\n"
                                         "max-attachment-bytes = 1M\n"
                                         "[form plain]\n"
                                         "to = a@example.org\n"
                                         "[form own]\n"
                                         "to = b@example.org\n"
                                         "allow-origin = https://jobs.example.org\n"
                                         "allow-origin = http://127.0.0.1:8000\n"
                                         "send-rate = 1/hour\n"
                                         "honeypot = url\n"
                                         "max-attachments = 0\n"
                                         "max-attachment-bytes = 10k\n");
    const FormDefinition* plain = policy.DefinedForms().Find("plain");
    const FormDefinition* own = policy.DefinedForms().Find("own");
    ASSERT_TRUE(plain && own);
    EXPECT_EQ(plain->origins, policy.AllowedOrigins());
    // A rate is a count and a window in milliseconds: 5/minute is 5 in 60000, and 1/hour below is
    // 1 in 3600000.
    EXPECT_EQ(plain->clientRate, (larkpost::SendRate{5, 60000}));
    // clientRate is filled in either way, so this flag is what tells a rate taken over from one
    // the form set itself.
    EXPECT_FALSE(plain->ownRate);
    EXPECT_EQ(plain->files.Honeypot(), "website");
    EXPECT_EQ(plain->files.MaxAttachments(), 3);
    // The suffixes are powers of two: 1M is 1 << 20 = 1048576 bytes, and 10k below is 10 << 10 =
    // 10240.
    EXPECT_EQ(plain->files.MaxAttachmentBytes(), size_t{1} << 20);
    // The form's origins replace the global list instead of adding to it, so there are two and not
    // three. Repeated allow-origin lines within the section do add up.
    ASSERT_EQ(own->origins.size(), 2u);
    EXPECT_EQ(own->origins[0].host, "jobs.example.org");
    EXPECT_EQ(own->origins[1].port, 8000);
    EXPECT_EQ(own->clientRate, (larkpost::SendRate{1, 3600000}));
    EXPECT_TRUE(own->ownRate);
    EXPECT_EQ(own->files.Honeypot(), "url");
    // 0 is a value like any other and doesn't mean unset; if it did, own would fall back to the
    // global 3.
    EXPECT_EQ(own->files.MaxAttachments(), 0);
    EXPECT_EQ(own->files.MaxAttachmentBytes(), size_t{10} << 10);
    // The global settings stay the global ones.
    EXPECT_EQ(policy.AllowedOrigins().size(), 1u);
    EXPECT_EQ(policy.Forms().Honeypot(), "website");
    EXPECT_EQ(policy.ClientSendRate(), (larkpost::SendRate{5, 60000}));
}

// Where a setting stands matters as much as its value: allow-recipient is refused inside a form
// and to outside one, while send-rate, allow-origin and honeypot are taken in both places and have
// their values checked in a form too.
TEST(FormSections, RefusedTextsNameTheirLine) {
    struct Case {
        const char* name;
        std::string text;
        // A form without to can be known only once its section has ended, yet the line given is
        // its header: "[form empty]" after kRelay and form is 2 + 2 + 1 = 5. For a setting given
        // twice it is the second line, and the reason names the first.
        int line;
        const char* reasonPart;
    };
    const std::string form = "[form contact]\nto = team@example.org\n";
    const Case kCases[] = {
        {"not a form section", kRelay + "[forms contact]\n", 3, "a section is [form NAME]"},
        {"no name", kRelay + "[form]\n", 3, "a section is [form NAME]"},
        {"no closing bracket", kRelay + "[form contact\n", 3, "ends with \"]\""},
        {"name with a dot", kRelay + "[form con.tact]\n", 3, "a form's name is 1 to 64"},
        {"name with a blank", kRelay + "[form con tact]\n", 3, "a form's name is 1 to 64"},
        {"name of 65", kRelay + "[form " + std::string(65, 'a') + "]\n", 3,
         "a form's name is 1 to 64"},
        {"name used twice", kRelay + form + "[form contact]\nto = b@example.org\n", 5,
         "\"contact\" is already defined on line 3"},
        {"form without to", kRelay + "[form contact]\ncc = a@example.org\n[form b]\nto = b@x.org\n",
         3, "\"contact\" has no to"},
        {"last form without to", kRelay + form + "[form empty]\n", 5, "\"empty\" has no to"},
        {"form without From", "server = 127.0.0.1\n" + form, 2, "has no From"},
        {"form without server", "sender = forms@example.org\n" + form, 2, "set server"},
        {"unknown setting in a form", kRelay + form + "recipient = a@example.org\n", 5,
         "unknown setting \"recipient\" in a form"},
        {"global setting in a form", kRelay + form + "allow-recipient = *@example.org\n", 5,
         "\"allow-recipient\" is a global setting"},
        {"relay setting in a form", kRelay + form + "sender = x@example.org\n", 5,
         "is a global setting"},
        {"page-recipients in a form", kRelay + form + "page-recipients = yes\n", 5,
         "is a global setting"},
        {"form setting outside", kRelay + "to = team@example.org\n", 3,
         "\"to\" belongs in a [form NAME] section"},
        {"reply-to-field outside", kRelay + "reply-to-field = email\n", 3, "belongs in a [form"},
        {"to not an address", kRelay + "[form c]\nto = team\n", 4, "to wants one address"},
        {"to with a route", kRelay + "[form c]\nto = a%b@example.org\n", 4, "to wants one address"},
        {"two to on a line", kRelay + "[form c]\nto = a@example.org,b@example.org\n", 4,
         "to wants one address"},
        {"bcc not an address", kRelay + form + "bcc = <a@example.org>\n", 5, "bcc wants one"},
        {"okpage not absolute", kRelay + form + "okpage = /thanks\n", 5,
         "okpage wants an absolute http or https URL"},
        {"okpage of another scheme", kRelay + form + "okpage = javascript:alert(1)\n", 5,
         "okpage wants an absolute"},
        {"errorpage with a user", kRelay + form + "errorpage = https://a@b.example/\n", 5,
         "errorpage wants an absolute"},
        {"okpage twice",
         kRelay + form + "okpage = https://a.example/\nokpage = https://b.example/\n", 6,
         "okpage is already set on line 5"},
        {"required with an empty name", kRelay + form + "required = name,,email\n", 5,
         "required wants field names"},
        {"required ending in a comma", kRelay + form + "required = name,\n", 5,
         "required wants field names"},
        {"reply-to-field as to", kRelay + form + "reply-to-field = TO\n", 5,
         "reply-to-field can't be \"to\""},
        {"reply-to-field with =", kRelay + form + "reply-to-field = a=b\n", 5,
         "reply-to-field wants a form field's name"},
        {"a template by a relative path", kRelay + form + "text-template = contact.txt\n", 5,
         "text-template wants an absolute path"},
        {"a template twice", kRelay + form + "html-template = /a.html\nhtml-template = /b.html\n",
         6, "html-template is already set on line 5"},
        {"a template outside a form", kRelay + "text-template = /a.txt\n", 3, "belongs in a [form"},
        {"a form's own rate, malformed", kRelay + form + "send-rate = 5/week\n", 5,
         "send-rate wants N/second"},
        {"a form's rate twice", kRelay + form + "send-rate = 5/hour\nsend-rate = 6/hour\n", 6,
         "already set on line 5"},
        {"a form's origin with a path", kRelay + form + "allow-origin = https://a.example/x\n", 5,
         "allow-origin wants an origin"},
        {"a form's honeypot as Send's field", kRelay + form + "honeypot = body\n", 5,
         "not Send's \"body\""},
        {"a form's honeypot as form", kRelay + form + "honeypot = form\n", 5,
         "not Send's \"form\""},
        {"page-recipients maybe", kRelay + "page-recipients = maybe\n", 3,
         "page-recipients wants yes or no"},
        {"page-recipients twice", kRelay + "page-recipients = no\npage-recipients = no\n", 4,
         "already set on line 3"},
        {"blanks in a global value still refused", "helo = a b\n", 1, "one value a line"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // New objects for each row, so that nothing left by the row before can satisfy the checks.
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line) << error.reason;
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
}

// The accepted side of the name rule whose refusals are in the table above: 64 characters pass
// here and 65 fail there. A single hyphen is a complete name.
TEST(FormSections, NamesAtTheirBoundsAndTheNumberOfForms) {
    const std::string longest(64, 'z');
    const OperatorPolicy policy = Parsed(kRelay + "[form " + longest +
                                         "]\nto = a@example.org\n[form -]\nto = b@example.org\n");
    EXPECT_NE(policy.DefinedForms().Find(longest), nullptr);
    EXPECT_NE(policy.DefinedForms().Find("-"), nullptr);

    std::string many = kRelay;
    // The number keeps the names distinct and each form has its to, because a repeated name or a
    // missing to would be refused before the bound came into play.
    for (int i = 0; i < larkpost::kMaxForms; ++i) {
        many += "[form f" + std::to_string(i) + "]\nto = a@example.org\n";
    }
    // Exactly kMaxForms forms are accepted, so the single form added below is what makes the text
    // fail.
    EXPECT_EQ(Parsed(many).DefinedForms().All().size(), static_cast<size_t>(larkpost::kMaxForms));
    OperatorPolicy policy2;
    PolicyError error;
    EXPECT_FALSE(
        ParseOperatorPolicy(many + "[form one-more]\nto = a@example.org\n", &policy2, &error));
    // The loop follows kMaxForms, but 64 is written out here, so a change of the bound has to be
    // carried into this text by hand.
    EXPECT_NE(error.reason.find("more than 64 forms"), std::string::npos) << error.reason;
}

// The default of page-recipients depends on the rest of the text: on while no form is defined, off
// once there is one. An explicit yes or no wins over it. So kRelay alone gives true, kRelay with a
// form gives false, and the same text with yes gives true again.
TEST(FormSections, PageRecipientsDefaultsAndTheOpenWarning) {
    struct Case {
        const char* name;
        std::string text;
        bool pageRecipients;
        // Needs both page-recipients on and no allow-recipient. kRelay alone gives true; adding
        // allow-recipient = *@example.org leaves pageRecipients true but makes this false, and
        // page-recipients = no makes both false.
        bool anyRecipient;  // a page may name any address
    };
    // Rows put this after page-recipients and allow-recipient, which are refused once a form's
    // section has begun.
    const std::string form = "[form contact]\nto = team@example.org\n";
    const Case kCases[] = {
        {"no policy text", "", true, true},
        {"no form: on", kRelay, true, true},
        {"no form, allow-recipient", kRelay + "allow-recipient = *@example.org\n", true, false},
        {"no form, set off", kRelay + "page-recipients = no\n", false, false},
        {"a form: off", kRelay + form, false, false},
        {"a form, set on", kRelay + "page-recipients = yes\n" + form, true, true},
        {"a form, set on, allow-recipient",
         kRelay + "page-recipients = yes\nallow-recipient = a@example.org\n" + form, true, false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // An empty text parses too, and gives the defaults that the first row expects.
        const OperatorPolicy policy = Parsed(row.text);
        EXPECT_EQ(policy.PageRecipientsAllowed(), row.pageRecipients);
        EXPECT_EQ(policy.LetsPagesChooseAnyRecipient(), row.anyRecipient);
        const std::string warning = larkpost::DescribeOpenRecipients(policy, "/p", "0.0.0.0:80");
        // Checked in both directions: an open policy must give a warning, and one that limits
        // recipients must give none.
        EXPECT_EQ(warning.empty(), !row.anyRecipient) << warning;
        // With an empty last argument there is no warning, even in the rows whose policy lets a
        // page name any address.
        EXPECT_TRUE(larkpost::DescribeOpenRecipients(policy, "/p", "").empty());
    }
    EXPECT_FALSE(Parsed(kRelay + form).IsEmpty());
    // Empty means that nothing was set, not that the outcome equals the defaults: yes is also what
    // an empty text gives, yet writing it makes the policy count as not empty.
    EXPECT_FALSE(Parsed("page-recipients = yes\n").IsEmpty());
}

}  // namespace
