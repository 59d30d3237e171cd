// The operator's policy as a pure unit: policy texts that parse and those
// refused with their line and reason, and which servers and recipients a
// parsed policy allows, hostile recipient shapes included; the relay's
// settings and the password file's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/policy/operator_policy.h"

namespace {

using larkpost::LoadOperatorPolicy;
using larkpost::OperatorPolicy;
using larkpost::ParseOperatorPolicy;
using larkpost::PolicyError;
using larkpost::RelayTls;

// Parses a text that the caller takes to be valid. A refusal is recorded by EXPECT_TRUE, which
// doesn't end the test, so the caller goes on with the policy it gets back and may fail further
// checks; the line and reason printed here then tell the cause. Tests of refused texts call
// ParseOperatorPolicy themselves, as they need the error.
OperatorPolicy Parsed(const std::string& text) {
    OperatorPolicy policy;
    PolicyError error;
    EXPECT_TRUE(ParseOperatorPolicy(text, &policy, &error))
        << "line " << error.line << ": " << error.reason;
    return policy;
}

TEST(PolicyText, AcceptedTexts) {
    // maxRecipients 0 means that the text sets no bound. It can't be mistaken for a written one,
    // since "max-recipients = 0" is refused. helo has a default, so that rows without it may end
    // early and still check that HeloName is empty.
    struct Case {
        const char* name;
        std::string text;
        bool empty;
        const char* fixedServer;
        int maxRecipients;
        const char* helo = "";
    };
    const Case kCases[] = {
        {"nothing at all", "", true, "", 0},
        {"comments and blank lines only", "# a policy\n\n   \t\n  # indented comment\n", true, "",
         0},
        {"every setting, CR LF lines, no final line end",
         "allow-recipient = *@example.org\r\nallow-recipient=ann@example.net\r\n"
         "max-recipients =  5 \r\nserver = mail.example.org",
         false, "mail.example.org", 5},
        {"comment after a value", "allow-server = 127.0.0.2   # the relay\n", false, "", 0},
        {"a # inside a value is part of it", "allow-recipient = a#b@example.org\n", false, "", 0},
        {"largest bound", "max-recipients = 10000\n", false, "", 10000},
        {"leading zeros", "max-recipients = 007\n", false, "", 7},
        {"helo name", "helo = forms.example.org\n", false, "", 0, "forms.example.org"},
    };
    for (const Case& row : kCases) {
        // A failure inside Parsed is reported at the helper's own line, the same for all callers,
        // so this trace is what tells which row it came from.
        SCOPED_TRACE(row.name);
        const OperatorPolicy policy = Parsed(row.text);
        EXPECT_EQ(policy.IsEmpty(), row.empty);
        EXPECT_EQ(policy.FixedServer(), row.fixedServer);
        EXPECT_EQ(policy.MaxRecipients(), row.maxRecipients);
        EXPECT_EQ(policy.HeloName(), row.helo);
    }
}

TEST(PolicyText, RefusedTextsNameTheirLine) {
    // line counts from 1 and includes comments and blank lines: "# ok", an empty line and then the
    // bad setting give 3. reasonPart is looked for anywhere in the reason, so the words around it
    // may change without breaking the row.
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* reasonPart;
    };
    const Case kCases[] = {
        {"unknown setting", "# ok\n\nallow-servers = x\n", 3, "unknown setting \"allow-servers\""},
        {"names are lower case", "Allow-Server = x\n", 1, "unknown setting"},
        {"no equals sign", "allow-server 127.0.0.2\n", 1, "expected \"setting = value\""},
        {"no name", "= 127.0.0.2\n", 1, "expected \"setting = value\""},
        {"no value", "allow-server =\n", 1, "\"allow-server\" has no value"},
        {"only a comment as value", "allow-server = # none\n", 1, "has no value"},
        {"two values on a line", "allow-server = a.example b.example\n", 1, "one value a line"},
        {"server name with a bad byte", "allow-server = mail/x\n", 1, "host name or a dotted"},
        {"trailing dot", "allow-server = mail.example.org.\n", 1, "host name"},
        {"allow-server with a bad IPv6 address", "allow-server = 2001:db8:::25\n", 1,
         "a host name or a dotted or IPv6 address, not \"2001:db8:::25\""},
        {"allow-server with a port", "allow-server = [::1]:25\n", 1, "IPv6 address"},
        {"allow-server with a dotted address in brackets", "allow-server = [127.0.0.2]\n", 1,
         "IPv6 address"},
        {"allow-server with empty brackets", "allow-server = []\n", 1, "IPv6 address"},
        {"empty label", "server = mail..example\n", 1, "host name"},
        {"overlong label", "server = " + std::string(64, 'a') + ".example\n", 1, "host name"},
        {"fixed server twice", "server = a\nserver = b:587\n", 2, "already set on line 1"},
        {"server after allow-server", "allow-server = a\nserver = b\n", 2, "exclude each other"},
        {"allow-server after server", "server = a\n\nallow-server = b\n", 3, "exclude each other"},
        {"recipient without @", "allow-recipient = example.org\n", 1, "wants an address"},
        {"recipient without local part", "allow-recipient = @example.org\n", 1, "wants an address"},
        {"recipient with a quoted local part", "allow-recipient = \"ab\"@example.org\n", 1,
         "wants an address"},
        {"recipient in brackets", "allow-recipient = <a@example.org>\n", 1, "wants an address"},
        {"recipient with a percent hack", "allow-recipient = a%b.example@example.org\n", 1,
         "wants an address"},
        {"recipient with a bang path", "allow-recipient = b.example!a@example.org\n", 1,
         "wants an address"},
        {"wildcard in the domain", "allow-recipient = *@*.example.org\n", 1, "wants an address"},
        {"bound zero", "max-recipients = 0\n", 1, "from 1 to 10000"},
        {"bound too large", "max-recipients = 10001\n", 1, "from 1 to 10000"},
        {"bound not a number", "max-recipients = -3\n", 1, "whole number"},
        {"bound overflowing", "max-recipients = 99999999999999999999\n", 1, "whole number"},
        {"bound twice", "max-recipients = 3\nmax-recipients = 3\n", 2, "already set on line 1"},
        {"helo twice", "helo = a.example\nhelo = a.example\n", 2, "already set on line 1"},
        {"helo as a dotted address", "helo = 192.0.2.1\n", 1, "helo wants a host name"},
        {"helo as an address literal", "helo = [192.0.2.1]\n", 1, "helo wants a host name"},
        {"helo with a bad byte", "helo = mail/x.example\n", 1, "helo wants a host name"},
        {"NUL byte", std::string("allow-server = a\n# x\0y\n", 22), 2, "control byte 0x00"},
        {"bare CR inside a line", "allow-server = a\rb\n", 1, "control byte 0x0D"},
        {"the first bad line wins", "bogus\nalso bogus = 1\n", 1, "expected"},
        {"origin with a path", "allow-origin = https://www.example.org/\n", 1, "no path"},
        {"origin without a scheme", "allow-origin = www.example.org\n", 1, "an origin"},
        {"origin of another scheme", "allow-origin = ftp://www.example.org\n", 1, "an origin"},
        {"the opaque origin", "allow-origin = null\n", 1, "an origin"},
        {"origin port past the range", "allow-origin = https://a.example:65536\n", 1, "an origin"},
        {"missing-origin neither yes nor no", "allow-missing-origin = true\n", 1, "yes or no"},
        {"missing-origin twice", "allow-missing-origin = no\nallow-missing-origin = yes\n", 2,
         "already set on line 1"},
        {"rate of zero", "send-rate = 0/minute\n", 1, "send-rate wants N/second"},
        {"rate one past the bound", "send-rate = 1000001/day\n", 1, "from 1 to 1000000"},
        {"rate of an unknown period", "send-rate-total = 5/week\n", 1, "send-rate-total wants"},
        {"rate without a period", "send-rate = 5\n", 1, "wants N/second"},
        {"rate twice", "send-rate = 5/minute\n\nsend-rate = 6/minute\n", 3,
         "already set on line 1"},
        {"total rate twice", "send-rate-total = 5/hour\nsend-rate-total = 5/hour\n", 2,
         "already set on line 1"},
        {"proxy by name", "trust-proxy = proxy.example.org\n", 1, "IPv4 or IPv6 address"},
        {"proxy as a network", "trust-proxy = 10.0.0.0/8\n", 1, "IPv4 or IPv6 address"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Policy and error are new for each row, so a line or reason left by an earlier refusal
        // can't satisfy this one.
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line);
        // The find tests for a part of the reason; the whole reason is printed on failure, as the
        // part alone wouldn't show what the parser said.
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
}

TEST(PolicyText, PublicFormSettings) {
    // Two allow-origin and two trust-proxy lines show that these settings add up, unlike send-rate
    // or allow-missing-origin, which may be given once.
    const OperatorPolicy policy = Parsed(
        "allow-origin = https://WWW.Example.org\nallow-origin = http://[::1]:8080\n"
        "allow-missing-origin = yes\nsend-rate = 5/minute\nsend-rate-total = 1000000/day\n"
        "trust-proxy = 127.0.0.1\ntrust-proxy = ::1\n");
    EXPECT_FALSE(policy.IsEmpty());
    EXPECT_EQ(policy.AllowedOrigins(),
              (std::vector<larkpost::WebOrigin>{{"https", "www.example.org", 443},
                                                {"http", "[::1]", 8080}}));
    EXPECT_TRUE(policy.AllowsMissingOrigin());
    // A rate is held as a count and a period in milliseconds: 5/minute is {5, 60000}. A day is 24
    // * 60 * 60 * 1000 = 86400000, and the count of 1000000 beside it is the largest accepted; the
    // table of refusals has 1000001.
    EXPECT_EQ(policy.ClientSendRate(), (larkpost::SendRate{5, 60000}));
    EXPECT_EQ(policy.TotalSendRate(), (larkpost::SendRate{1000000, 86400000}));
    EXPECT_EQ(policy.TrustedProxies().size(), 2u);
    // Each of these settings must by itself make the policy count as not empty. If IsEmpty
    // overlooked one, a policy with that single line would look like no policy at all. A new
    // setting needs the same check.
    for (const char* alone : {"allow-missing-origin = yes\n", "send-rate = 1/second\n",
                              "send-rate-total = 3/hour\n", "trust-proxy = 10.1.2.3\n"}) {
        SCOPED_TRACE(alone);
        EXPECT_FALSE(Parsed(alone).IsEmpty());
    }
    EXPECT_FALSE(Parsed("allow-missing-origin = no\n").AllowsMissingOrigin());
}

// SendForm's settings: their defaults, each bound at its edge and one past,
// the byte suffixes, and a honeypot that must be a field of its own.
TEST(PolicyText, FormSettings) {
    // An empty text parses, so this policy shows the values that apply when nothing is set.
    // size_t{10} << 20 is 10485760 bytes, or 10 MiB.
    const OperatorPolicy none = Parsed("");
    EXPECT_EQ(none.Forms().MaxAttachments(), 5);
    EXPECT_EQ(none.Forms().MaxAttachmentBytes(), size_t{10} << 20);
    EXPECT_EQ(none.Forms().Honeypot(), "");
    // A row states the wanted value of all three settings, not just of the one it sets, so it also
    // proves that the other two keep their defaults.
    struct Accepted {
        const char* text;
        int maxAttachments;
        size_t maxBytes;
        const char* honeypot;
    };
    // Zero is a real value for both limits and must not fall back to the default of 5 or 10 MiB.
    // The suffixes count in powers of two: 512k is 512 * 1024 = 524288, and 1024M is 1 << 30 =
    // 1073741824, the same upper bound as the row written in plain bytes. A honeypot name keeps
    // its case, as "Body2" shows.
    const Accepted kAccepted[] = {
        {"max-attachments = 0\n", 0, size_t{10} << 20, ""},
        {"max-attachments = 100\n", 100, size_t{10} << 20, ""},
        {"max-attachment-bytes = 0\n", 5, 0, ""},
        {"max-attachment-bytes = 1073741824\n", 5, size_t{1} << 30, ""},
        {"max-attachment-bytes = 1024M\n", 5, size_t{1} << 30, ""},
        {"max-attachment-bytes = 512k\n", 5, 512 * 1024, ""},
        {"honeypot = website\n", 5, size_t{10} << 20, "website"},
        {"honeypot = Body2\n", 5, size_t{10} << 20, "Body2"},
    };
    for (const Accepted& row : kAccepted) {
        SCOPED_TRACE(row.text);
        const OperatorPolicy policy = Parsed(row.text);
        EXPECT_FALSE(policy.IsEmpty());
        EXPECT_EQ(policy.Forms().MaxAttachments(), row.maxAttachments);
        EXPECT_EQ(policy.Forms().MaxAttachmentBytes(), row.maxBytes);
        EXPECT_EQ(policy.Forms().Honeypot(), row.honeypot);
    }
    struct Refused {
        std::string text;
        const char* reasonPart;
    };
    // Suffixes belong to the byte limit alone, so "5k" attachments are refused. Both ways of
    // writing a size meet the same bound: 1073741825 is one byte past it and 1025M is one unit
    // past it. "honeypot = a=b" is split at its first equals sign, so the name checked is "a=b".
    // "Subject" is refused with "subject" in the reason, so reserved names are compared without
    // case.
    const Refused kRefused[] = {
        {"max-attachments = 101\n", "from 0 to 100"},
        {"max-attachments = 5k\n", "from 0 to 100"},
        {"max-attachments = -1\n", "whole number"},
        {"max-attachments = 1\nmax-attachments = 1\n", "already set on line 1"},
        {"max-attachment-bytes = 1073741825\n", "up to 1024M"},
        {"max-attachment-bytes = 1025M\n", "up to 1024M"},
        {"max-attachment-bytes = 10G\n", "number of bytes"},
        {"max-attachment-bytes = M\n", "number of bytes"},
        {"honeypot = a=b\n", "a form field's name"},
        {"honeypot = " + std::string(65, 'h') + "\n", "a form field's name"},
        {"honeypot = Subject\n", "not Send's \"subject\""},
        {"honeypot = a\nhoneypot = b\n", "already set on line 1"},
    };
    for (const Refused& row : kRefused) {
        SCOPED_TRACE(row.text);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
}

TEST(PolicyText, RefusedTextLeavesThePolicyAsItWas) {
    OperatorPolicy policy = Parsed("max-recipients = 2\n");
    PolicyError error;
    // The first line is good and the second is not, so this catches a parser that stores settings
    // as it reads them. Had "allow-server = a" been stored, AllowsServer("anything") would be
    // false below. Settings must reach the caller's policy only once the whole text has passed.
    EXPECT_FALSE(ParseOperatorPolicy("allow-server = a\nnonsense\n", &policy, &error));
    EXPECT_EQ(policy.MaxRecipients(), 2);
    EXPECT_TRUE(policy.AllowsServer("anything"));
}

TEST(PolicyMatch, Servers) {
    // Each entry stands for one way of comparing: a name without case, a dotted address as text,
    // and two IPv6 addresses by value. "2001:DB8::0:25" is the same address as "2001:db8::25", and
    // the brackets around ::1 belong to the policy's syntax, not to the address.
    const OperatorPolicy policy = Parsed(
        "allow-server = Mail.Example.org\nallow-server = 127.0.0.2\n"
        "allow-server = 2001:DB8::0:25\nallow-server = [::1]\n");
    struct Case {
        const char* server;
        bool allowed;
    };
    // The server is compared as it comes, without trimming: " mail.example.org" and "2001:db8::25
    // " fail because of one blank, although the parser drops blanks around a value in the policy
    // text. An empty server matches no entry. A listed name doesn't cover its parent domain or the
    // names below it.
    const Case kCases[] = {
        {"mail.example.org", true},
        {"MAIL.EXAMPLE.ORG", true},
        {"127.0.0.2", true},
        {"mail.example.org.", false},  // compared as written: list the dotted form to allow it
        {" mail.example.org", false},
        {"127.0.0.02", false},  // dotted addresses as text
        {"127.0.0.3", false},
        {"example.org", false},
        {"evil.mail.example.org", false},
        {"", false},
        {"2001:db8::25", true},  // IPv6 addresses compare as addresses
        {"2001:0db8:0000:0000:0000:0000:0000:0025", true},
        {"2001:DB8::25", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"2001:db8::26", false},
        {"[::1]", false},            // the form's server is never bracketed
        {"::ffff:127.0.0.2", true},  // the mapped form reaches the same server
        {"fe80::1%lo", false},
        {"2001:db8::25 ", false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.server);
        EXPECT_EQ(policy.AllowsServer(row.server), row.allowed);
    }
    // Without an allow-server line there is no limit on servers, even if the policy has other
    // settings. The limit starts with the first such line.
    EXPECT_TRUE(Parsed("max-recipients = 1\n").AllowsServer("anything.example"));
}

TEST(PolicyMatch, Recipients) {
    // The two kinds of entry: a wildcard for a whole domain and one exact address. The domain is
    // compared without case in both, but the local part of the exact entry must match letter for
    // letter.
    const OperatorPolicy policy =
        Parsed("allow-recipient = *@Example.org\nallow-recipient = Ann.Lee@example.net\n");
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case kCases[] = {
        {"anyone@example.org", true},
        {"anyone@EXAMPLE.ORG", true},
        {"first.last+tag@example.org", true},  // a subaddress stays in its mailbox
        {"o'brien-smith_jr=x@example.org", true},
        {"Ann.Lee@example.net", true},
        {"Ann.Lee@Example.NET", true},
        {"ann.lee@example.net", false},  // local parts exactly as listed
        {"bob@example.net", false},
        {"anyone@sub.example.org", false},  // a whole domain, not its subdomains
        {"anyone@example.org.evil.net", false},
        {"anyone@example.org.", false},
        {"example.org", false},
        {"@example.org", false},
        {"", false},
        // Shapes that could hand the mail to another domain or server.
        {"eve@evil.net>@example.org", false},
        {"\"eve@evil.net\"@example.org", false},
        {"@evil.net:eve@example.org", false},
        {"eve@evil.net@example.org", false},
        {"eve@[127.0.0.1]", false},
        {"victim%evil.example@example.org", false},  // the percent hack
        {"victim%evil.example@example.net", false},
        {"evil.example!victim@example.org", false},  // a bang path
        {"evil.example!Ann.Lee@example.net", false},
        {"a%b!c+d@example.org", false},
        {"eve@example.org\r\nRCPT TO:<x@evil.net>", false},
        {"a..b@example.org", false},
        {".a@example.org", false},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(policy.AllowsRecipient(row.address), row.allowed);
    }
    // With no allow-recipient line the shape isn't checked either: a quoted local part, refused in
    // the table above, passes here.
    EXPECT_TRUE(Parsed("allow-server = a\n").AllowsRecipient("\"anything\"@anywhere"));
}

TEST(PolicyFile, ReadErrorsAreForTheWholeFile) {
    OperatorPolicy policy;
    PolicyError error;
    EXPECT_FALSE(LoadOperatorPolicy("/nonexistent-dir/policy.conf", &policy, &error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.reason.find("No such file"), std::string::npos) << error.reason;
    EXPECT_EQ(larkpost::DescribePolicyError("/nonexistent-dir/policy.conf", error),
              "policy /nonexistent-dir/policy.conf: " + error.reason);

    EXPECT_FALSE(LoadOperatorPolicy("/", &policy, &error));
    EXPECT_EQ(error.line, 0);
    EXPECT_NE(error.reason.find("cannot read"), std::string::npos) << error.reason;

    // mkstemp replaces the six X in place, so it needs a writable buffer and not a literal. path
    // points into name, which must therefore stay unchanged for as long as path is used.
    std::string name = testing::TempDir() + "larkpost-policy-XXXXXX";
    char* path = name.data();
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // One byte more than the limit, and all of it #, so the text would be a single valid comment
    // if its size were ignored. The refusal can then come from nothing but the size.
    const std::string big(larkpost::kMaxPolicyBytes + 1, '#');
    ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    close(fd);
    EXPECT_FALSE(LoadOperatorPolicy(path, &policy, &error));
    EXPECT_NE(error.reason.find("larger than"), std::string::npos) << error.reason;

    // Opening with "wb" empties the oversized file, so the same path now holds two short lines.
    // fclose must come before the load, because the text may sit in the stream's buffer until
    // then.
    std::FILE* file = std::fopen(path, "wb");
    std::fputs("allow-server = 127.0.0.2\nmax-recipients = x\n", file);
    std::fclose(file);
    EXPECT_FALSE(LoadOperatorPolicy(path, &policy, &error));
    EXPECT_EQ(larkpost::DescribePolicyError("p.conf", error).rfind("policy p.conf, line 2: ", 0),
              0u);
    std::remove(path);
}

// A file of `content` with `mode` in the test's temporary folder; removed
// when the object goes.
class TempFile {
  public:
    // The checks are EXPECT and not ASSERT, because a fatal assertion returns from its function in
    // a way that a constructor doesn't permit. The mode is set with fchmod after the file exists:
    // mkstemp creates it for its owner only, and the umask doesn't alter what fchmod sets, so 0640
    // and 0604 arrive exactly as given.
    TempFile(const std::string& content, mode_t mode) {
        m_path = testing::TempDir() + "larkpost-relay-XXXXXX";
        const int fd = mkstemp(m_path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        fchmod(fd, mode);
        close(fd);
    }
    // The file goes by its path when the object ends, so an object must outlive each load that
    // reads its file.
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

TEST(PolicyRelay, AcceptedSettings) {
    struct Case {
        const char* name;
        std::string text;
        const char* host;
        int port;
        RelayTls tls;
        const char* user;
        const char* sender;
    };
    // Held apart from the rows so that it can stand before or after the server line; both orders
    // appear below and both must parse.
    const std::string login = "auth-user = ann\nauth-password-file = /etc/larkpost/password\n";
    // Without a tls line the port decides: 587 gives StartTls, 465 gives Implicit, and the rest
    // give None. A tls line wins even if it comes before the server line, as in "tls = none" and
    // then "server = a:587", so the choice has to wait until the whole text is read. The port is
    // 25 when none is written, also without a server. "00587" is 587, as up to five digits are
    // taken. An IPv6 host is stored without its brackets.
    const Case kCases[] = {
        {"no relay at all", "max-recipients = 3\n", "", 25, RelayTls::None, "", ""},
        {"server without a port", "server = mail.example.org\n", "mail.example.org", 25,
         RelayTls::None, "", ""},
        {"587 asks for STARTTLS", "server = smtp.example.org:587\n", "smtp.example.org", 587,
         RelayTls::StartTls, "", ""},
        {"465 asks for TLS from the first byte", "server = smtp.example.org:465\n",
         "smtp.example.org", 465, RelayTls::Implicit, "", ""},
        {"any other port asks for none", "server = 127.0.0.2:2525\n", "127.0.0.2", 2525,
         RelayTls::None, "", ""},
        {"the lowest and highest ports", "server = a:1\n", "a", 1, RelayTls::None, "", ""},
        {"65535", "server = a:65535\n", "a", 65535, RelayTls::None, "", ""},
        {"leading zeros", "server = a:00587\n", "a", 587, RelayTls::StartTls, "", ""},
        {"tls given overrides the port's", "tls = none\nserver = a:587\n", "a", 587, RelayTls::None,
         "", ""},
        {"STARTTLS on port 25", "server = a\ntls = starttls\n", "a", 25, RelayTls::StartTls, "",
         ""},
        {"TLS for the form's own server", "tls = starttls\n", "", 25, RelayTls::StartTls, "", ""},
        {"a provider with a login and a sender",
         "server = smtp.example.org:587\n" + login + "sender = noreply@site.example\n",
         "smtp.example.org", 587, RelayTls::StartTls, "ann", "noreply@site.example"},
        {"a login over TLS from the first byte", login + "server = a:2465\ntls = implicit\n", "a",
         2465, RelayTls::Implicit, "ann", ""},
        {"a sender alone", "sender = web@site.example\n", "", 25, RelayTls::None, "",
         "web@site.example"},
        {"an IPv6 address in brackets", "server = [2001:db8::25]\n", "2001:db8::25", 25,
         RelayTls::None, "", ""},
        {"an IPv6 address in brackets with a port", "server = [2001:db8::25]:587\n", "2001:db8::25",
         587, RelayTls::StartTls, "", ""},
        {"the IPv6 loopback with a dotted tail", "server = [::ffff:127.0.0.2]:465\n",
         "::ffff:127.0.0.2", 465, RelayTls::Implicit, "", ""},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const OperatorPolicy policy = Parsed(row.text);
        // A reference into policy, so it is valid only while this row's policy lives.
        const larkpost::RelaySettings& relay = policy.Relay();
        EXPECT_EQ(policy.FixedServer(), row.host);
        EXPECT_EQ(relay.Port(), row.port);
        EXPECT_EQ(relay.Tls(), row.tls);
        EXPECT_EQ(relay.AuthUser(), row.user);
        EXPECT_EQ(relay.Sender(), row.sender);
        // The rows with a login name a file that need not exist on the machine. Parsing keeps to
        // the text, and it is LoadOperatorPolicy that reads the password.
        EXPECT_TRUE(relay.Password().IsEmpty()) << "parsing reads no password file";
    }
}

TEST(PolicyRelay, RefusedSettingsNameTheirLine) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* reasonPart;
    };
    const std::string login = "auth-user = ann\nauth-password-file = /p\n";
    // "2001:db8::25:587" is itself a valid IPv6 address, so a port after it can't be told from its
    // last group; that is why brackets are required, even for "::1:99999", where the end could be
    // no group. "000025" is refused for its six digits although its value is 25. A setting that
    // lacks its partner is reported on its own line: a login without TLS names auth-user's line,
    // and the reason adds where tls was set.
    const Case kCases[] = {
        {"port 0", "server = a:0\n", 1, "with :PORT (1 to 65535)"},
        {"port one past the bound", "server = a:65536\n", 1, "with :PORT (1 to 65535)"},
        {"a name as port", "server = a:smtp\n", 1, "with :PORT"},
        {"a sign", "server = a:+25\n", 1, "with :PORT"},
        {"a colon and no port", "server = a:\n", 1, "with :PORT"},
        {"a port and no host", "server = :25\n", 1, "host name"},
        {"two ports", "server = a:25:26\n", 1, "with :PORT"},
        {"six digits", "server = a:000025\n", 1, "with :PORT"},
        {"a bare IPv6 address with a port", "server = 2001:db8::25:587\n", 1,
         "server wants an IPv6 address in brackets, [ADDRESS] or [ADDRESS]:PORT, not "
         "\"2001:db8::25:587\""},
        {"a bare IPv6 address", "max-recipients = 2\nserver = ::1\n", 2,
         "IPv6 address in brackets"},
        {"a bare IPv6 address and a port no address could end in", "server = ::1:99999\n", 1,
         "IPv6 address in brackets"},
        {"brackets around a dotted address", "server = [127.0.0.2]:25\n", 1, "[IPv6 address]"},
        {"brackets around a name", "server = [mail.example.org]\n", 1, "[IPv6 address]"},
        {"a bracket not closed", "server = [2001:db8::25:587\n", 1, "[IPv6 address]"},
        {"text between bracket and port", "server = [::1]x:25\n", 1, "with :PORT"},
        {"a port past the bound after brackets", "server = [::1]:65536\n", 1, "with :PORT"},
        {"a colon and no port after brackets", "server = [::1]:\n", 1, "with :PORT"},
        {"an IPv6 zone", "server = [fe80::1%eth0]\n", 1, "[IPv6 address]"},
        {"a bad host before the port", "server = a/b:25\n", 1, "host name"},
        {"unknown tls value", "tls = yes\n", 1,
         "tls wants none, starttls or implicit, not \"yes\""},
        {"tls values are lower case", "tls = STARTTLS\n", 1, "tls wants"},
        {"tls twice", "tls = none\n\ntls = none\n", 3, "already set on line 1"},
        {"a login without TLS, port 25", "server = a\n" + login, 2,
         "auth-user needs TLS, as the password is never sent in clear (tls is none for port 25"},
        {"a login with tls = none", "server = a:587\ntls = none\n" + login, 3,
         "never sent in clear (tls = none on line 2)"},
        {"a login without server", "tls = starttls\n" + login, 2, "auth-user needs server"},
        {"a user without a password file", "server = a:587\nauth-user = ann\n", 2,
         "auth-user needs auth-password-file"},
        {"a password file without a user", "server = a:587\nauth-password-file = /p\n", 2,
         "auth-password-file needs auth-user"},
        {"a CA file without TLS", "server = a\ntls-ca-file = /ca.pem\n", 2,
         "tls-ca-file has no use without TLS"},
        {"a sender in brackets", "sender = <a@example.org>\n", 1, "sender wants an address"},
        {"a sender with a name", "sender = Web<a@example.org>\n", 1, "sender wants an address"},
        {"a wildcard sender", "sender = *@example.org\n", 1, "sender wants an address"},
        {"a sender without domain", "sender = webform\n", 1, "sender wants an address"},
        {"auth-user twice", "auth-user = a\nauth-user = b\n", 2, "already set on line 1"},
        {"sender twice", "sender = a@b.example\nsender = a@b.example\n", 2, "already set"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line);
        // Several reasons are pinned almost in full, since they tell the operator which of two
        // lines to change. Rewording them in the parser means changing these rows too.
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
}

// keep-sessions and its two limits: each bound reached and one past it, the
// defaults, and what they need.
TEST(PolicyKeptSessions, Settings) {
    // settings holds just the lines under test. The loop puts a server line before them, because
    // keep-sessions is refused without one.
    struct Case {
        const char* name;
        std::string settings;
        int sessions;
        int idleSeconds;
        int maxMails;
    };
    // Sessions default to 0, so none are kept unless asked for, while the limits already have
    // their defaults of 30 seconds and 100 mails. Writing 0 gives the same result as leaving the
    // setting out. The two limits have no zero: their lowest value is 1.
    const Case kAccepted[] = {
        {"none by default", "", 0, 30, 100},
        {"zero keeps none", "keep-sessions = 0\n", 0, 30, 100},
        {"the defaults of the limits", "keep-sessions = 4\n", 4, 30, 100},
        {"every bound reached",
         "keep-sessions = 1024\nkeep-sessions-idle = 3600\nkeep-sessions-max-mails = 100000\n",
         1024, 3600, 100000},
        {"the lowest limits",
         "keep-sessions = 1\nkeep-sessions-idle = 1\n"
         "keep-sessions-max-mails = 1\n",
         1, 1, 1},
    };
    for (const Case& row : kAccepted) {
        SCOPED_TRACE(row.name);
        const OperatorPolicy policy = Parsed("server = relay.example\n" + row.settings);
        EXPECT_EQ(policy.SessionKeeping().sessions, row.sessions);
        EXPECT_EQ(policy.SessionKeeping().idleSeconds, row.idleSeconds);
        EXPECT_EQ(policy.SessionKeeping().maxMails, row.maxMails);
    }

    struct Refused {
        const char* name;
        std::string text;
        int line;
        const char* reasonPart;
    };
    const std::string server = "server = relay.example\n";
    const Refused kRefused[] = {
        {"one session past the bound", server + "keep-sessions = 1025\n", 2,
         "keep-sessions wants a whole number of sessions from 0 to 1024, not \"1025\""},
        {"an idle time of 0", server + "keep-sessions = 1\nkeep-sessions-idle = 0\n", 3,
         "seconds from 1 to 3600"},
        {"an idle time one past the bound",
         server + "keep-sessions = 1\nkeep-sessions-idle = 3601\n", 3, "seconds from 1 to 3600"},
        {"no mails per session", server + "keep-sessions = 1\nkeep-sessions-max-mails = 0\n", 3,
         "mails from 1 to 100000"},
        {"mails one past the bound",
         server + "keep-sessions = 1\nkeep-sessions-max-mails = 100001\n", 3,
         "mails from 1 to 100000"},
        {"a unit after the number", server + "keep-sessions = 1\nkeep-sessions-idle = 30s\n", 3,
         "not \"30s\""},
        {"a sign", server + "keep-sessions = +2\n", 2, "keep-sessions wants"},
        {"twice", server + "keep-sessions = 2\nkeep-sessions = 2\n", 3, "already set on line 2"},
        {"without server", "keep-sessions = 2\n", 1, "keep-sessions needs server"},
        {"with a form's server only", "allow-server = a.example\nkeep-sessions = 2\n", 2,
         "keep-sessions needs server"},
        {"an idle time without keep-sessions", server + "keep-sessions-idle = 5\n", 2,
         "keep-sessions-idle has no use without keep-sessions"},
        {"mails without keep-sessions", server + "keep-sessions-max-mails = 5\n", 2,
         "keep-sessions-max-mails has no use without keep-sessions"},
    };
    for (const Refused& row : kRefused) {
        SCOPED_TRACE(row.name);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line);
        EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
    }
}

// The password file through LoadOperatorPolicy: its modes, its line ends,
// its bound, and reasons that never repeat a byte of it.
TEST(PolicyRelay, PasswordFile) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* password;  // null: refused
        const char* reasonPart;
    };
    // The rows keep a pointer into this string through c_str(), so it must be declared before them
    // and live as long as they do.
    const std::string atBound(larkpost::kMaxPasswordBytes, 'x');
    // Just one line end is dropped, LF or CR LF: after "s3cret-pw\n\n" loses its last byte a line
    // break is left, and the file is refused. The bound applies after that step, so 1024 bytes and
    // a line end pass though the file has 1025, while 1025 bytes without one fail. The mode is
    // refused once group or others may read, and 0400 is as good as 0600. The row with a zero byte
    // gives its length of 9, or the text would end after "s3cret".
    const Case kCases[] = {
        {"a line end dropped", "s3cret-pw\n", 0600, "s3cret-pw", ""},
        {"CR LF dropped", "s3cret-pw\r\n", 0600, "s3cret-pw", ""},
        {"no line end", "s3cret-pw", 0400, "s3cret-pw", ""},
        {"blanks are part of it", " s3cret pw \n", 0600, " s3cret pw ", ""},
        {"exactly at the bound, with its line end", atBound + "\n", 0600, atBound.c_str(), ""},
        {"one byte past the bound", atBound + "x", 0600, nullptr, "longer than 1024 bytes"},
        {"readable by its group", "s3cret-pw\n", 0640, nullptr,
         "others than its owner may read it (mode 0640)"},
        {"readable by anyone", "s3cret-pw\n", 0604, nullptr, "(mode 0604)"},
        {"empty", "", 0600, nullptr, "holds no password"},
        {"only a line end", "\n", 0600, nullptr, "holds no password"},
        {"a second line", "s3cret-pw\nmore\n", 0600, nullptr, "a line break or a zero byte"},
        {"two line ends", "s3cret-pw\n\n", 0600, nullptr, "a line break"},
        {"a bare CR inside", "s3cret\rpw", 0600, nullptr, "a line break"},
        {"a zero byte", std::string("s3cret\0pw", 9), 0600, nullptr, "a zero byte"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // Created before the policy file, whose text needs its path. Both objects last until the
        // end of the row, so both files are there while the policy loads.
        const TempFile password(row.content, row.mode);
        const TempFile policyFile(
            "# relay\nserver = smtp.example.org:587\nauth-user = ann\n"
            "auth-password-file = " +
                password.Path() + "\n",
            0600);
        OperatorPolicy policy;
        PolicyError error;
        // Port 587 in the policy text brings STARTTLS with it, which auth-user needs. Without TLS
        // the text would be refused before the password file mattered.
        const bool loaded = LoadOperatorPolicy(policyFile.Path().c_str(), &policy, &error);
        EXPECT_EQ(loaded, row.password != nullptr) << error.reason;
        if (row.password != nullptr) {
            EXPECT_EQ(policy.Relay().Password().View(), row.password);
        } else {
            EXPECT_EQ(error.line, 4);
            EXPECT_EQ(error.reason.rfind("auth-password-file " + password.Path() + ": ", 0), 0u);
            EXPECT_NE(error.reason.find(row.reasonPart), std::string::npos) << error.reason;
            // A reason may be shown or logged, so it must not contain the password. Most refused
            // contents begin with "s3cret" to make a quoted piece of them easy to find.
            EXPECT_EQ(error.reason.find("s3cret"), std::string::npos) << error.reason;
            EXPECT_TRUE(policy.IsEmpty()) << "a refused load leaves the policy as it was";
        }
    }
    for (const char* path : {"/nonexistent-dir/password", "/"}) {
        SCOPED_TRACE(path);
        const TempFile policyFile(std::string("server = a:465\nauth-user = ann\n") +
                                      "auth-password-file = " + path + "\n",
                                  0600);
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(LoadOperatorPolicy(policyFile.Path().c_str(), &policy, &error));
        EXPECT_EQ(error.line, 3);
        // Both paths start with "/", so the second character decides: the root alone is a
        // directory and exists, which gives a different reason from the path that can't be found.
        EXPECT_NE(error.reason.find(*path == '/' && path[1] == '\0' ? "not a regular file"
                                                                    : "No such file"),
                  std::string::npos)
            << error.reason;
    }
}

}  // namespace
