// The bot check's policy settings through the policy parser: accepted values
// with their defaults, refused lines with their reasons, durations, the
// verify URL's rules, and the key and secret files read at load.
#include "gateway/policy/bot_check_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "gateway/policy/operator_policy.h"

namespace larkpost {
namespace {

TEST(BotCheckSettings, DefaultsAndAcceptedSettings) {
    OperatorPolicy policy;
    PolicyError error;
    // A policy without a single bot check line still parses, and the checks below read the
    // defaults.
    ASSERT_TRUE(ParseOperatorPolicy("allow-recipient = a@example.org\n", &policy, &error));
    const BotCheckSettings& none = policy.BotCheck();
    // none is bound by reference, so it is examined before policy is parsed into a second time.
    EXPECT_EQ(none.Kind(), BotCheckKind::None);
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(none.AltchaExpiresMs(), 10 * 60 * 1000);
    EXPECT_EQ(none.AltchaMinSeconds(), 2);
    EXPECT_EQ(none.TimeoutMs(), 3000);
    EXPECT_EQ(none.AltchaCost(), kDefaultAltchaCost);

    // The expiry, shortest time and timeout all differ from their defaults above, so a setting
    // that was ignored would show. The Turnstile secret file is accepted although the check chosen
    // is altcha, and the form further down inherits it. The files need not exist, as parsing looks
    // only at the text of the paths.
    ASSERT_TRUE(ParseOperatorPolicy(
        "bot-check = altcha\naltcha-key-file = /etc/larkpost/altcha.key\n"
        "altcha-expires = 5m\naltcha-cost = 5000\naltcha-min-seconds = 0\n"
        "turnstile-secret-file = /etc/larkpost/turnstile\nbot-check-timeout = 500ms\n"
        "bot-check-action = contact_form-1\n"
        "bot-check-verify-url = http://127.0.0.1:8080/siteverify\n",
        &policy, &error))
        << error.reason;
    const BotCheckSettings& set = policy.BotCheck();
    EXPECT_EQ(set.Kind(), BotCheckKind::Altcha);
    EXPECT_EQ(set.AltchaKeyFile(), "/etc/larkpost/altcha.key");
    EXPECT_EQ(set.AltchaExpiresMs(), 5 * 60 * 1000);
    EXPECT_EQ(set.AltchaCost(), 5000);
    EXPECT_EQ(set.AltchaMinSeconds(), 0);
    EXPECT_EQ(set.TimeoutMs(), 500);
    EXPECT_EQ(set.Action(), "contact_form-1");
    EXPECT_EQ(set.VerifyUrl(), "http://127.0.0.1:8080/siteverify");

    // A form's own settings take the global ones they do not set.
    BotCheckSettings form;
    BotCheckSettingsReader reader(&form);
    std::string reason;
    // The first argument is the number of the policy line the setting stands on.
    ASSERT_TRUE(reader.Apply(20, "bot-check", "turnstile", &reason));
    ASSERT_TRUE(reader.Apply(21, "bot-check-timeout", "2s", &reason));
    // Fills in just what the form left open: the kind and the timeout set above stay, while the
    // secret file and the action come from the global settings.
    form.InheritUnset(set);
    EXPECT_EQ(form.Kind(), BotCheckKind::Turnstile);
    EXPECT_EQ(form.TimeoutMs(), 2000);
    EXPECT_EQ(form.TurnstileSecretFile(), "/etc/larkpost/turnstile");
    EXPECT_EQ(form.Action(), "contact_form-1");
    int line = 0;
    // Called after InheritUnset, because the form names turnstile without a secret file and is
    // complete only once it has inherited one.
    EXPECT_TRUE(BotCheckSettingsReader::Finish(form, &line, &reason));
}

TEST(BotCheckSettings, RefusedLines) {
    // line is where the error is expected to be reported, counted from 1.
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* reason;
    };
    // Most ranges are probed just outside their ends: 999ms against 1s, 99ms against 100ms, 100001
    // against 100000, 33 characters against 32. A setting given twice is reported on the second
    // line and names the first. Plain http is accepted for loopback addresses alone, so localhost
    // is refused as a name, and ftp is refused even to 127.0.0.1.
    const Case kCases[] = {
        {"unknown check", "bot-check = recaptcha\n", 1, "wants altcha, turnstile or hcaptcha"},
        {"set twice", "bot-check-timeout = 1s\nbot-check-timeout = 2s\n", 2,
         "already set on line 1"},
        {"altcha without its key", "bot-check = altcha\n", 1, "needs altcha-key-file"},
        {"turnstile without its secret", "bot-check = turnstile\nhcaptcha-secret-file = /etc/h\n",
         1, "needs turnstile-secret-file"},
        {"hcaptcha without its secret", "bot-check = hcaptcha\n", 1, "needs hcaptcha-secret-file"},
        {"a relative key path", "altcha-key-file = altcha.key\n", 1, "absolute path"},
        {"a duration without a unit", "altcha-expires = 600\n", 1, "wants a duration"},
        {"a duration in weeks", "altcha-expires = 1w\n", 1, "wants a duration"},
        {"expiry past a day", "altcha-expires = 25h\n", 1, "from 1s to 1d"},
        {"expiry under a second", "altcha-expires = 999ms\n", 1, "from 1s to 1d"},
        {"timeout under 100 ms", "bot-check-timeout = 99ms\n", 1, "from 100ms to 60s"},
        {"timeout past a minute", "bot-check-timeout = 61s\n", 1, "from 100ms to 60s"},
        {"a unit alone", "bot-check-timeout = ms\n", 1, "wants a duration"},
        {"cost 0", "altcha-cost = 0\n", 1, "from 1 to 100000"},
        {"cost past its bound", "altcha-cost = 100001\n", 1, "from 1 to 100000"},
        {"min seconds negative", "altcha-min-seconds = -1\n", 1, "from 0 to 3600"},
        {"an action with a dot", "bot-check-action = a.b\n", 1, "letters, digits, _ or -"},
        {"an action too long", "bot-check-action = " + std::string(33, 'a') + "\n", 1, "up to 32"},
        {"http to a host", "bot-check-verify-url = http://verify.example.org/x\n", 1,
         "no loopback address"},
        {"http to a private address", "bot-check-verify-url = http://10.0.0.1/x\n", 1,
         "no loopback address"},
        {"http to localhost by name", "bot-check-verify-url = http://localhost/x\n", 1,
         "no loopback address"},
        {"ftp", "bot-check-verify-url = ftp://127.0.0.1/x\n", 1, "wants an https URL"},
        {"a user in it", "bot-check-verify-url = https://u:p@verify.example.org/\n", 1,
         "user or password"},
        {"no host", "bot-check-verify-url = https:///siteverify\n", 1, "has no host"},
        {"a bad port", "bot-check-verify-url = https://verify.example.org:99999/\n", 1, "port"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        // A new policy and error for each row, so a line number or reason cannot be left over from
        // the row before.
        OperatorPolicy policy;
        PolicyError error;
        EXPECT_FALSE(ParseOperatorPolicy(row.text, &policy, &error));
        EXPECT_EQ(error.line, row.line);
        EXPECT_NE(error.reason.find(row.reason), std::string::npos) << error.reason;
    }
}

TEST(BotCheckSettings, DurationsAndVerifyUrls) {
    // Text given to ParseDuration and the milliseconds it should yield.
    struct Duration {
        const char* text;
        int64_t ms;  // -1: refused
    };
    // Units are lower case and amounts are whole, without sign or leading space. The last row is
    // about 11.6 days, well under the 30 days allowed below, so it is not the range that refuses
    // it.
    const Duration kDurations[] = {{"500ms", 500},  {"30s", 30000},    {"5m", 300000},
                                   {"1h", 3600000}, {"5d", 432000000}, {"0s", 0},
                                   {"1.5s", -1},    {"s", -1},         {" 5s", -1},
                                   {"5S", -1},      {"-5s", -1},       {"1000000000ms", -1}};
    for (const Duration& row : kDurations) {
        SCOPED_TRACE(row.text);
        int64_t ms = -1;
        // int64_t{30} makes the product 64 bits wide: 30 days are 2'592'000'000 ms, more than a
        // 32-bit int can hold.
        EXPECT_EQ(ParseDuration(row.text, 0, int64_t{30} * 24 * 3600 * 1000, &ms), row.ms >= 0);
        // ms starts at -1 and a refused row expects -1, so this also checks that a refusal leaves
        // the output untouched.
        EXPECT_EQ(ms, row.ms);
    }
    for (const char* good : {"https://verify.example.org/siteverify", "HTTPS://v.example.org",
                             "https://[2001:db8::1]:8443/v", "http://127.0.0.1:8080/v",
                             "http://127.9.9.9/v", "http://[::1]:9/v"}) {
        SCOPED_TRACE(good);
        std::string reason;
        EXPECT_TRUE(CheckVerifyUrl(good, &reason)) << reason;
    }
}

// A temporary file with given content and permissions that lives as long as the object. The name
// is unique, so tests running side by side do not meet in the same file.
class SecretFile {
  public:
    SecretFile(const std::string& content, mode_t mode) {
        m_path = testing::TempDir() + "larkpost-bot-check-XXXXXX";
        // mkstemp overwrites the six X characters in place, so m_path holds the real name from
        // here on.
        const int fd = mkstemp(m_path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // mkstemp creates the file for its owner alone, and fchmod then sets the exact mode
        // whatever the umask is. Coming after the write, it can also take the owner's write
        // permission away, as the 0400 row does.
        fchmod(fd, mode);
        close(fd);
    }
    // Removing a file needs write permission on its directory and not on the file, so this works
    // for mode 0400 too.
    ~SecretFile() { std::remove(m_path.c_str()); }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

TEST(BotCheckSettings, KeyAndSecretFilesReadAtLoad) {
    struct Case {
        const char* name;
        const char* setting;
        std::string content;
        mode_t mode;
        const char* reason;  // null: read
    };
    const std::string key16(kMinAltchaKeyBytes, 'k');
    // Modes 0600 and 0400 are read; 0644 is refused with the mode in the reason. One line ending
    // after the value is allowed, be it \n or \r\n, but a break with more text behind it is not.
    // The last row is one byte over the limit of 1024.
    const Case kCases[] = {
        {"a key at its shortest", "altcha-key-file", key16 + "\n", 0600, nullptr},
        {"a key one byte shorter", "altcha-key-file", key16.substr(1), 0600, "shorter than 16"},
        {"a key others may read", "altcha-key-file", key16, 0644, "(mode 0644)"},
        {"a secret", "turnstile-secret-file", "0x4AAA-secret\r\n", 0400, nullptr},
        {"an empty secret", "hcaptcha-secret-file", "\n", 0600, "holds no secret"},
        {"a secret of two lines", "hcaptcha-secret-file", "0x4AAA\nmore", 0600,
         "a line break or a zero byte"},
        {"a secret past its bound", "turnstile-secret-file",
         std::string(kMaxBotCheckSecretBytes + 1, 's'), 0600, "longer than 1024"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        const SecretFile secret(row.content, row.mode);
        const SecretFile policyFile("allow-recipient = a@example.org\n" + std::string(row.setting) +
                                        " = " + secret.Path() + "\n",
                                    0600);
        OperatorPolicy policy;
        PolicyError error;
        const bool loaded = LoadOperatorPolicy(policyFile.Path().c_str(), &policy, &error);
        EXPECT_EQ(loaded, row.reason == nullptr) << error.reason;
        if (row.reason == nullptr) {
            const BotCheckSettings& s = policy.BotCheck();
            // The first letter of the setting tells the three apart: a for the ALTCHA key, t for
            // Turnstile, and otherwise hCaptcha.
            const std::string_view got = row.setting[0] == 'a'   ? s.AltchaKey().View()
                                         : row.setting[0] == 't' ? s.TurnstileSecret().View()
                                                                 : s.HcaptchaSecret().View();
            // The value expected is the content up to its first line break, or all of it when
            // there is none.
            EXPECT_EQ(got, row.content.substr(0, row.content.find_first_of("\r\n")));
        } else {
            EXPECT_EQ(error.line, 2);
            // rfind with position 0 can match only at the start, so the reason must begin with the
            // setting and the path.
            EXPECT_EQ(error.reason.rfind(std::string(row.setting) + " " + secret.Path() + ": ", 0),
                      0u);
            EXPECT_NE(error.reason.find(row.reason), std::string::npos) << error.reason;
            // The contents of a refused key file must not turn up in the message; the keys in this
            // table are runs of k.
            EXPECT_EQ(error.reason.find("kkkk"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace larkpost
