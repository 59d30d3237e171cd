// Reading a policy text: line by line into a fresh value, which replaces the
// caller's only when every line is good, and the file loader around it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "gateway/policy/address_shapes.h"
#include "gateway/policy/operator_policy.h"

namespace larkpost {
namespace {

constexpr size_t kMaxRecipientsDigits = 6;  // more than kMaxRecipientsBound needs

bool IsBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The text of a line before its comment: a "#" at its start or after a blank.
std::string_view WithoutComment(std::string_view line) {
    // A "#" inside a word belongs to the value: "okpage = /done#top # note" is cut before the
    // second "#" only, and the caller trims the blank left behind.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '#' && (i == 0 || IsBlank(line[i - 1]))) {
            return line.substr(0, i);
        }
    }
    return line;
}

}  // namespace

// One policy being read: applies each setting, remembering the line that set
// the once-only ones so that a repeat can name it.
class PolicyReader {
  public:
    // The readers keep pointers to the policy's own members, so the policy must outlive this
    // object and stay where it is while settings are applied. ParseOperatorPolicy moves it out
    // only after Finish, when the reader is no longer used.
    explicit PolicyReader(OperatorPolicy* policy)
        : m_policy(policy),
          m_relay(&policy->m_relay),
          m_forms(&policy->m_forms),
          m_kept(&policy->m_keptSessions),
          m_definitions(&policy->m_definitions),
          m_botCheck(&policy->m_botCheck),
          m_sharedState(&policy->m_sharedState),
          m_spool(&policy->m_spool),
          m_keptSubmissions(&policy->m_keptSubmissions) {}

    // A section's first line: the settings after it are that form's.
    bool BeginSection(int line, std::string_view header, std::string* reason) {
        // The switch to form settings happens only once the header is accepted. Nothing switches
        // back, so global settings have to come before the first section, and a later header just
        // opens the next form.
        if (!m_definitions.Begin(line, header, reason)) {
            return false;
        }
        m_inForm = true;
        return true;
    }

    // Whether the value of `name` may hold blanks: a form's subject-prefix
    // and auto-reply-subject.
    bool TakesBlanks(std::string_view name) const {
        // The answer depends on the sections begun so far, so the caller must ask while it stands
        // at the line in question, not ahead of time.
        return m_inForm && (name == "subject-prefix" || name == "auto-reply-subject");
    }

    // Applies `name = value` from line `line`, to the open form or to the
    // global settings; false with the reason.
    bool Apply(int line, std::string_view name, std::string_view value, std::string* reason) {
        if (m_inForm) {
            // Per-form names, unlike form-only ones, are also valid before the first section. That
            // is why the global path below turns away only the form-only names, and why the same
            // name can land in two places.
            if (FormDefinitionsReader::IsFormOnly(name) || FormDefinitionsReader::IsPerForm(name)) {
                return m_definitions.Apply(line, name, value, reason);
            }
            // Both outcomes refuse the line; this test only picks the more helpful reason, telling
            // a misplaced global setting from a name that is not known at all.
            if (IsGlobalSetting(name)) {
                *reason =
                    Quoted(name) + " is a global setting: it goes before the first [form] section";
                return false;
            }
            *reason = "unknown setting " + Quoted(name) +
                      " in a form (known there: " + FormDefinitionsReader::kNames + ", " +
                      WebhookSettingsReader::kNames + ", allow-origin, send-rate, " +
                      FormSettingsReader::kNames + ", " + BotCheckSettingsReader::kNames + ", " +
                      SubmissionSettingsReader::kNames + ")";
            return false;
        }
        if (FormDefinitionsReader::IsFormOnly(name)) {
            *reason = Quoted(name) + " belongs in a [form NAME] section";
            return false;
        }
        return ApplyGlobal(line, name, value, reason);
    }

    // After the last line: the checks between settings.
    bool Finish(int* line, std::string* reason) {
        // The checks run in this order and stop at the first failure, which fills in *line and
        // *reason. They wait for the last line because settings may come in any order within their
        // part: keep-sessions may stand above the server it needs.
        if (!m_relay.Finish(line, reason) || !m_kept.Finish(m_relay.ServerLine(), line, reason) ||
            !BotCheckSettingsReader::Finish(m_policy->m_botCheck, line, reason) ||
            !SharedStateSettingsReader::Finish(m_policy->m_sharedState, line, reason) ||
            !m_spool.Finish(line, reason) ||
            !SubmissionSettingsReader::Finish(m_policy->m_keptSubmissions, m_policy->m_spool.IsOn(),
                                              line, reason)) {
            return false;
        }
        const FormDefinitions& forms = m_policy->m_definitions;
        // A server line of 0 means that no server was set. The blame goes to the first form's
        // header, as there is no server line to point at.
        if (!forms.IsEmpty() && m_relay.ServerLine() == 0) {
            *line = forms.All().front().line;
            *reason = "a form's mail goes to the relay: set server before the first [form] section";
            return false;
        }
        // The forms come after the global checks because they are finished against the global
        // origins, rate, form settings, bot check and submission settings passed here. Spool and
        // sender go in as plain yes or no.
        return m_definitions.Finish(!m_policy->m_relay.Sender().empty(), m_policy->m_spool.IsOn(),
                                    m_policy->m_origins, m_policy->m_clientRate, m_policy->m_forms,
                                    m_policy->m_botCheck, m_policy->m_keptSubmissions, line,
                                    reason) &&
               WebhooksHaveSpool(line, reason);
    }

    // A form's webhooks wait in the spool's database.
    bool WebhooksHaveSpool(int* line, std::string* reason) const {
        for (const FormDefinition& form : m_policy->m_definitions.All()) {
            // front() needs at least one entry, so webhooks that are on must have recorded the
            // line of a URL.
            if (form.webhooks.IsOn() && !m_policy->m_spool.IsOn()) {
                *line = form.webhooks.urlLines.front();
                *reason = "webhook needs spool: its deliveries wait in the spool's database";
                return false;
            }
        }
        return true;
    }

  private:
    // The settings that are only global, as Apply knows them.
    static bool IsGlobalSetting(std::string_view name) {
        // A setting that only the whole policy may have must be listed here or known to one of the
        // readers below; otherwise a form that uses it gets the "unknown setting" reason instead
        // of the advice to move it.
        constexpr std::string_view kGlobal[] = {
            "allow-server",         "allow-recipient", "max-recipients", "helo",
            "allow-missing-origin", "send-rate-total", "trust-proxy",    "page-recipients"};
        for (const std::string_view known : kGlobal) {
            if (name == known) {
                return true;
            }
        }
        return RelayReader::Knows(name) || KeptSessionsReader::Knows(name) ||
               SharedStateSettingsReader::Knows(name) || SpoolSettingsReader::Knows(name);
    }

    // Tries the names one after another; the first branch that knows the name decides the result.
    // A new setting needs a branch here and, for the operator's sake, a mention in the list of
    // known names at the end.
    bool ApplyGlobal(int line, std::string_view name, std::string_view value, std::string* reason) {
        if (name == "page-recipients") {
            if (!Once(&m_pageRecipientsLine, line, name, reason)) {
                return false;
            }
            if (value != "yes" && value != "no") {
                *reason = "page-recipients wants yes or no, not " + Quoted(value);
                return false;
            }
            // An explicit no is stored apart from kUnset, since an unset value makes
            // PageRecipientsAllowed depend on whether a form is defined. With no forms, unset
            // means yes while kNo stays no.
            m_policy->m_pageRecipients = value == "yes" ? OperatorPolicy::PageRecipients::kYes
                                                        : OperatorPolicy::PageRecipients::kNo;
            return true;
        }
        if (name == "allow-server") {
            // This catches allow-server below server; the test further down catches the opposite
            // order. Both are needed, as either line may come first.
            if (m_relay.ServerLine() != 0) {
                *reason = "allow-server and server exclude each other (server is set on line " +
                          std::to_string(m_relay.ServerLine()) +
                          "; the form's server is then not used)";
                return false;
            }
            // No port follows, so an IPv6 address needs no brackets; it may have them.
            std::string_view server = value;
            // The size test leaves "[]" as it is, so it doesn't turn into an empty name here.
            if (server.size() > 2 && server.front() == '[' && server.back() == ']') {
                server = server.substr(1, server.size() - 2);
            }
            // Brackets are allowed around an IPv6 address only. For "[::1]" the text shrinks from
            // 5 characters to 3 and passes as an address, while "[example.org]" is refused even
            // though its inside is a host name.
            const bool bracketed = server.size() != value.size();
            if (!IsIPv6Address(server) && (bracketed || !IsHostName(server))) {
                *reason = "allow-server wants a host name or a dotted or IPv6 address, not " +
                          Quoted(value);
                return false;
            }
            m_policy->m_servers.push_back(LowerCase(server));
            // Keeps the first of possibly many allow-server lines, which the message for a
            // conflicting server setting names.
            m_allowServerLine = m_allowServerLine == 0 ? line : m_allowServerLine;
            return true;
        }
        // Has to stand before the relay's branch, which would otherwise take the server setting
        // without knowing of the allow-server list.
        if (name == "server" && m_allowServerLine != 0) {
            *reason = "server and allow-server exclude each other (allow-server is on line " +
                      std::to_string(m_allowServerLine) +
                      "; with server set, the form's server is not used)";
            return false;
        }
        if (RelayReader::Knows(name)) {
            return m_relay.Apply(line, name, value, reason);
        }
        if (KeptSessionsReader::Knows(name)) {
            return m_kept.Apply(line, name, value, reason);
        }
        if (name == "allow-recipient") {
            std::string_view local;
            std::string_view domain;
            if (!SplitAddress(value, &local, &domain)) {
                *reason =
                    "allow-recipient wants an address (name@example.org) or a whole domain "
                    "(*@example.org), not " +
                    Quoted(value);
                return false;
            }
            // "*@example.org" goes to the domain list and any other local part to the address
            // list. Only the domain is put in lower case; the local part stays as written because
            // its letter case counts when recipients are matched.
            if (local == "*") {
                m_policy->m_domains.push_back(LowerCase(domain));
            } else {
                m_policy->m_addresses.push_back({std::string(local), LowerCase(domain)});
            }
            return true;
        }
        if (name == "max-recipients") {
            if (m_maxLine != 0) {
                *reason = "max-recipients is already set on line " + std::to_string(m_maxLine);
                return false;
            }
            int64_t bound = 0;
            // The range starts at 1 because a stored 0 means no bound. A written 0 is therefore
            // refused instead of silently lifting the limit.
            if (!ReadWholeNumber(value, kMaxRecipientsDigits, 1, kMaxRecipientsBound, &bound)) {
                *reason = "max-recipients wants a whole number from 1 to " +
                          std::to_string(kMaxRecipientsBound) + ", not " + Quoted(value);
                return false;
            }
            m_policy->m_maxRecipients = static_cast<int>(bound);
            m_maxLine = line;
            return true;
        }
        if (name == "helo") {
            return ApplyHelo(line, value, reason);
        }
        if (FormSettingsReader::Knows(name)) {
            return m_forms.Apply(line, name, value, reason);
        }
        if (BotCheckSettingsReader::Knows(name)) {
            return m_botCheck.Apply(line, name, value, reason);
        }
        if (SharedStateSettingsReader::Knows(name)) {
            return m_sharedState.Apply(line, name, value, reason);
        }
        if (SpoolSettingsReader::Knows(name)) {
            return m_spool.Apply(line, name, value, reason);
        }
        if (SubmissionSettingsReader::Knows(name)) {
            return m_keptSubmissions.Apply(line, name, value, reason);
        }
        bool known = false;
        // The result alone can't tell a refused value from a name that is not handled there, so
        // `known` carries that. When it is true, the reason is already set and must not be
        // replaced by the one below.
        const bool applied = ApplyPublicFormSetting(line, name, value, reason, &known);
        if (known) {
            return applied;
        }
        *reason = "unknown setting " + Quoted(name) +
                  " (known: allow-server, allow-recipient, max-recipients, helo, "
                  "allow-origin, allow-missing-origin, send-rate, send-rate-total, trust-proxy, " +
                  FormSettingsReader::kNames + ", " + RelayReader::kNames + ", " +
                  KeptSessionsReader::kNames + ", page-recipients, " +
                  BotCheckSettingsReader::kNames + ", " + SharedStateSettingsReader::kNames + ", " +
                  SpoolSettingsReader::kNames + ", " + SubmissionSettingsReader::kNames +
                  "; in a [form NAME] section " + FormDefinitionsReader::kNames + ", " +
                  WebhookSettingsReader::kNames + ")";
        return false;
    }

    // helo = NAME: a host name for HELO; a dotted address is no name there.
    bool ApplyHelo(int line, std::string_view value, std::string* reason) {
        if (m_heloLine != 0) {
            *reason = "helo is already set on line " + std::to_string(m_heloLine);
            return false;
        }
        // Without a dot, rfind gives npos and adding 1 wraps to 0, so the whole value is the last
        // label.
        const std::string_view last = value.substr(value.rfind('.') + 1);
        if (!IsHostName(value) || last.find_first_not_of("0123456789") == std::string_view::npos) {
            *reason = "helo wants a host name (mail.example.org), not " + Quoted(value);
            return false;
        }
        m_policy->m_heloName = std::string(value);
        m_heloLine = line;
        return true;
    }

    // The settings of a form on the open web: where it may be posted from,
    // how often, and who names the client. *known false for any other name.
    bool ApplyPublicFormSetting(int line, std::string_view name, std::string_view value,
                                std::string* reason, bool* known) {
        *known = true;
        if (name == "allow-origin") {
            WebOrigin origin;
            if (!ParseOrigin(value, &origin)) {
                *reason =
                    "allow-origin wants an origin, http or https, a host and maybe a port, "
                    "no path (https://www.example.org), not " +
                    Quoted(value);
                return false;
            }
            // One origin a line, added in the order read. An empty list means that any origin may
            // post, so the first allow-origin turns the check on.
            m_policy->m_origins.push_back(std::move(origin));
            return true;
        }
        if (name == "allow-missing-origin") {
            if (!Once(&m_missingOriginLine, line, name, reason)) {
                return false;
            }
            if (value != "yes" && value != "no") {
                *reason = "allow-missing-origin wants yes or no, not " + Quoted(value);
                return false;
            }
            m_policy->m_allowMissingOrigin = value == "yes";
            return true;
        }
        if (name == "send-rate" || name == "send-rate-total") {
            const bool total = name == "send-rate-total";
            // The two rates share this code but keep separate lines, so a policy may set both,
            // each of them once.
            if (!Once(total ? &m_totalRateLine : &m_clientRateLine, line, name, reason)) {
                return false;
            }
            SendRate& rate = total ? m_policy->m_totalRate : m_policy->m_clientRate;
            if (!ParseSendRate(value, &rate, reason)) {
                *reason = std::string(name) + " " + *reason;
                return false;
            }
            return true;
        }
        if (name == "trust-proxy") {
            IpAddress proxy;
            if (!ParseIpAddress(value, &proxy)) {
                *reason = "trust-proxy wants an IPv4 or IPv6 address, not " + Quoted(value);
                return false;
            }
            // The address is stored in parsed form, not as the text the operator wrote.
            m_policy->m_proxies.push_back(proxy);
            return true;
        }
        *known = false;
        return false;
    }

    // Records that a once-only setting is on `line`; false when it was set before.
    static bool Once(int* seenLine, int line, std::string_view name, std::string* reason) {
        // Lines count from 1, which leaves 0 free for "not set yet". The line is noted before the
        // caller checks the value; that does no harm because parsing ends at the first refused
        // line.
        if (*seenLine != 0) {
            *reason = std::string(name) + " is already set on line " + std::to_string(*seenLine);
            return false;
        }
        *seenLine = line;
        return true;
    }

    OperatorPolicy* m_policy;
    RelayReader m_relay;
    FormSettingsReader m_forms;
    KeptSessionsReader m_kept;
    FormDefinitionsReader m_definitions;
    // Set by the first accepted section header and true from then on.
    bool m_inForm = false;
    int m_pageRecipientsLine = 0;
    BotCheckSettingsReader m_botCheck;
    SharedStateSettingsReader m_sharedState;
    SpoolSettingsReader m_spool;
    SubmissionSettingsReader m_keptSubmissions;
    // The line fields below hold 0 until their setting is met, and are used for refusing repeats
    // or conflicts and naming the earlier line.
    int m_allowServerLine = 0;
    int m_maxLine = 0;
    int m_heloLine = 0;
    int m_missingOriginLine = 0;
    int m_clientRateLine = 0;
    int m_totalRateLine = 0;
};

namespace {

// Why `line` can't be a setting line before its name and value are looked
// at, or "" when it can.
std::string CheckLineBytes(std::string_view line) {
    for (char ch : line) {
        // Without the cast, bytes from 0x80 up could be negative and pass for control bytes; with
        // it, UTF-8 text in a line gets through.
        const unsigned char byte = static_cast<unsigned char>(ch);
        if ((byte < 0x20 && ch != '\t') || byte == 0x7F) {
            // "0x" with two digits and the NUL takes 5 of the 8 bytes, as a byte never needs more
            // than two hex digits.
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", byte);
            return std::string("holds the control byte ") + code;
        }
    }
    return {};
}

}  // namespace

bool ParseOperatorPolicy(std::string_view text, OperatorPolicy* policy, PolicyError* error) {
    // Everything is read into this local value, so a refusal at any point leaves the caller's
    // *policy as it was.
    OperatorPolicy parsed;
    PolicyReader reader(&parsed);
    int number = 0;
    while (!text.empty()) {
        // Counted before anything can skip the line, so blank and comment lines count too and the
        // number matches what an editor shows.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline uses up the rest of the text. When the text does end in a
        // newline, nothing is left after it, so no extra empty line is read.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only one CR at the end is dropped; any other is a control byte and gets the line refused
        // below.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // a file written with CR LF line ends
        }
        // Looks at the whole line before its comment is cut off, so a control byte inside a
        // comment is refused as well.
        std::string reason = CheckLineBytes(line);
        if (reason.empty()) {
            const std::string_view setting = TrimBlanks(WithoutComment(line));
            if (setting.empty()) {
                continue;
            }
            // The first "=" splits the line, so a value may hold more of them: "a = b=c" gives the
            // name "a" and the value "b=c". Without any "=", the name is left empty, which leads
            // to the "expected" reason below.
            const size_t equals = setting.find('=');
            const std::string_view name =
                TrimBlanks(setting.substr(0, equals == std::string_view::npos ? 0 : equals));
            const std::string_view value = equals == std::string_view::npos
                                               ? std::string_view()
                                               : TrimBlanks(setting.substr(equals + 1));
            if (setting.front() == '[') {
                // Since the first and last characters must differ, the text has at least two, and
                // the size minus 2 below can't wrap. "[]" hands BeginSection an empty header.
                if (setting.back() != ']') {
                    reason = "a section line ends with \"]\", not " + Quoted(setting);
                } else if (reader.BeginSection(number, setting.substr(1, setting.size() - 2),
                                               &reason)) {
                    continue;
                }
            } else if (name.empty()) {
                reason = "expected \"setting = value\", not " + Quoted(setting);
            } else if (value.empty()) {
                // The readers rely on this test: some of them look at the value's last character
                // without checking that there is one.
                reason = Quoted(name) + " has no value";
            } else if (value.find_first_of(" \t") != std::string_view::npos &&
                       !reader.TakesBlanks(name)) {
                reason = Quoted(name) + " takes one value a line, not " + Quoted(value);
            } else if (reader.Apply(number, name, value, &reason)) {
                continue;
            }
        }
        // Accepted and empty lines have left through continue, so control gets here only for a
        // refused line, and reading stops at the first one.
        error->line = number;
        error->reason = reason;
        return false;
    }
    if (!reader.Finish(&error->line, &error->reason)) {
        return false;
    }
    *policy = std::move(parsed);
    return true;
}

bool LoadOperatorPolicy(const char* path, OperatorPolicy* policy, PolicyError* error) {
    error->line = 0;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        error->reason = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    std::string text;
    char chunk[4096];
    bool tooLarge = false;
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        // Checked before the append, so the text never grows past the limit. A file of exactly
        // kMaxPolicyBytes is still accepted.
        if (text.size() + got > kMaxPolicyBytes) {
            tooLarge = true;
            break;
        }
        text.append(chunk, got);
    }
    const bool failed = std::ferror(file) != 0;
    // Saved at once, because fclose may change errno before the message is built.
    const int readErrno = errno;
    std::fclose(file);
    if (failed) {
        error->reason = std::string("cannot read it: ") + std::strerror(readErrno);
        return false;
    }
    if (tooLarge) {
        error->reason = "larger than " + std::to_string(kMaxPolicyBytes) + " bytes";
        return false;
    }
    OperatorPolicy parsed;
    // The secrets can be read only after parsing, which tells which files hold them. The chain
    // stops at the first failure, and since it works on a local value, a missing password file
    // leaves *policy untouched.
    if (!ParseOperatorPolicy(text, &parsed, error) ||
        !RelayReader::LoadPassword(&parsed.m_relay, &error->line, &error->reason) ||
        !BotCheckSettingsReader::LoadSecrets(&parsed.m_botCheck, &error->line, &error->reason) ||
        !SharedStateSettingsReader::LoadSecrets(&parsed.m_sharedState, &error->line,
                                                &error->reason) ||
        !FormDefinitionsReader::LoadSecrets(&parsed.m_definitions, &error->line, &error->reason)) {
        return false;
    }
    *policy = std::move(parsed);
    return true;
}

std::string DescribeOpenRecipients(const OperatorPolicy& policy, std::string_view path,
                                   std::string_view served) {
    // Both conditions must hold for a warning: something is served beyond loopback, and the policy
    // sets no limit on the recipients a page may name.
    if (served.empty() || !policy.LetsPagesChooseAnyRecipient()) {
        return {};
    }
    return "warning: serving " + std::string(served) + " beyond loopback, and the policy " +
           std::string(path) +
           " lets a page name any recipient (page-recipients on, no allow-recipient): anyone "
           "who reaches it can send mail to anyone; define forms, or list allow-recipient";
}

std::string DescribePolicyError(std::string_view path, const PolicyError& error) {
    std::string out = "policy " + std::string(path);
    if (error.line > 0) {
        out += ", line " + std::to_string(error.line);
    }
    return out + ": " + error.reason;
}

}  // namespace larkpost
