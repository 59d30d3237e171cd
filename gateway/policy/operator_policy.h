// The operator's policy: which mail servers a form may name, which recipients
// its mail may go to, how many, and optionally the one relay to use whatever
// the form says, with its TLS, login and sender; which pages may post a form,
// how often a client and the whole module may send, which proxies name the
// client, and how many files a form may attach and its honeypot field.
// Loaded once before the first request and only read afterwards, by any
// number of request threads at once: no mutable state (the rate buckets live
// apart).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/client_address.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/policy/form_settings.h"
#include "gateway/policy/kept_sessions.h"
#include "gateway/policy/origins.h"
#include "gateway/policy/rates.h"
#include "gateway/policy/relay.h"
#include "gateway/policy/shared_state_settings.h"
#include "gateway/policy/spool_settings.h"
#include "gateway/policy/submission_settings.h"

namespace larkpost {

class PolicyReader;

// The environment variable that names the policy file; unset or empty: none.
constexpr const char* kPolicyVariable = "LARKPOST_POLICY";

constexpr size_t kMaxPolicyBytes = 1 << 20;  // a policy is a few lines; a bigger file is a mistake
constexpr int kMaxRecipientsBound = 10000;   // the largest max-recipients that may be set

// Why a policy text was refused: the line (counted from 1; 0 for the file as
// a whole) and the reason in words for the operator.
struct PolicyError {
    int line = 0;
    std::string reason;
};

class OperatorPolicy {
  public:
    // No setting at all: the form's server and recipients are used as given.
    bool IsEmpty() const;

    // The `server` setting's host: the mail server every Send uses, or ""
    // for the one the form names.
    const std::string& FixedServer() const { return m_relay.Host(); }

    // The relay: the fixed server's port, TLS, login and sender.
    const RelaySettings& Relay() const { return m_relay; }

    // The sessions with the relay kept open between mails (none unless
    // keep-sessions is set).
    const KeptSessions& SessionKeeping() const { return m_keptSessions; }

    // Whether a form may name `server`, as written (before any lookup):
    // listed by allow-server (a name or dotted address with letter case
    // ignored, the text otherwise exact; an IPv6 address as an address), or
    // no allow-server is set.
    bool AllowsServer(std::string_view server) const;

    // Whether mail may go to `address`, a recipient's address as parsed from
    // the form (untrusted): listed exactly by allow-recipient (local part as
    // written, domain in any letter case), or its domain listed as
    // "*@domain", or no allow-recipient is set. An address whose local part
    // is not plain (IsPlainLocalPart) or whose domain is not a host name never
    // matches a list, so no quoting or routing can smuggle another domain in.
    bool AllowsRecipient(std::string_view address) const;

    // The max-recipients setting, or 0 when there is no bound.
    int MaxRecipients() const { return m_maxRecipients; }

    // The helo setting: the name the gateway gives in HELO, or "" for its own
    // choice (the host's fully-qualified name, else the connection's address).
    const std::string& HeloName() const { return m_heloName; }

    // allow-origin: the origins whose pages may post a Send; empty: any.
    const std::vector<WebOrigin>& AllowedOrigins() const { return m_origins; }
    // allow-missing-origin = yes: a Send with neither Origin nor Referer
    // (a client that is no browser) passes the origin list.
    bool AllowsMissingOrigin() const { return m_allowMissingOrigin; }

    // send-rate (per client) and send-rate-total (the whole module); unset:
    // no bound.
    const SendRate& ClientSendRate() const { return m_clientRate; }
    const SendRate& TotalSendRate() const { return m_totalRate; }

    // trust-proxy: the addresses whose X-Forwarded-For names the client.
    const std::vector<IpAddress>& TrustedProxies() const { return m_proxies; }

    // SendForm's files and honeypot (max-attachments, max-attachment-bytes,
    // honeypot), with their defaults when unset.
    const FormSettings& Forms() const { return m_forms; }

    // The forms the operator defines ([form NAME] sections); a page names
    // one with SendForm's `form` field.
    const FormDefinitions& DefinedForms() const { return m_definitions; }

    // page-recipients: whether Send and a SendForm without `form` may name
    // their recipients. Unset: yes when no form is defined, no otherwise.
    bool PageRecipientsAllowed() const {
        return m_pageRecipients == PageRecipients::kUnset
                   ? m_definitions.IsEmpty()
                   : m_pageRecipients == PageRecipients::kYes;
    }

    // Whether a page can send mail to any address it names: page recipients
    // allowed and no allow-recipient list.
    bool LetsPagesChooseAnyRecipient() const {
        return PageRecipientsAllowed() && m_addresses.empty() && m_domains.empty();
    }

    // Whether the global list or any form lists origins.
    bool ListsAnyOrigin() const;

    // The bot check a post must pass (bot-check and its settings), with its
    // key or secret once LoadOperatorPolicy has read it.
    const BotCheckSettings& BotCheck() const { return m_botCheck; }

    // The store many gateways share their buckets and spent challenges
    // through (shared-state and its settings), its password read.
    const SharedStateSettings& SharedState() const { return m_sharedState; }
    // The durable spool (spool and its settings); off unless spool is set.
    const SpoolSettings& Spool() const { return m_spool; }
    // The stored submissions' global settings (keep-submissions and the
    // rest); each form has them in its own `kept`, its own or these.
    const SubmissionSettings& KeptSubmissions() const { return m_keptSubmissions; }

  private:
    friend class PolicyReader;  // the parser, the only writer
    friend bool LoadOperatorPolicy(const char* path, OperatorPolicy* policy, PolicyError* error);

    struct Address {
        std::string local;   // as written
        std::string domain;  // lower case
    };

    std::vector<std::string> m_servers;  // allow-server, lower case, IPv6 without brackets
    std::vector<Address> m_addresses;    // allow-recipient "local@domain"
    std::vector<std::string> m_domains;  // allow-recipient "*@domain", lower case
    RelaySettings m_relay;
    KeptSessions m_keptSessions;
    int m_maxRecipients = 0;
    std::string m_heloName;
    std::vector<WebOrigin> m_origins;
    bool m_allowMissingOrigin = false;
    SendRate m_clientRate;
    SendRate m_totalRate;
    std::vector<IpAddress> m_proxies;
    FormSettings m_forms;
    FormDefinitions m_definitions;
    enum class PageRecipients { kUnset, kYes, kNo } m_pageRecipients = PageRecipients::kUnset;
    BotCheckSettings m_botCheck;
    SharedStateSettings m_sharedState;
    SpoolSettings m_spool;
    SubmissionSettings m_keptSubmissions;
};

// Parses a policy text: one "setting = value" a line, blank lines, and
// comments from a "#" at the start of a line or after a blank. The settings
// are allow-server, allow-recipient, allow-origin and trust-proxy
// (repeatable, one value a line), max-recipients, helo, allow-missing-origin,
// send-rate and send-rate-total, max-attachments, max-attachment-bytes and
// honeypot, the relay's server (HOST[:PORT]; excludes allow-server), tls,
// tls-ca-file, auth-user, auth-password-file and sender, and keep-sessions
// with keep-sessions-idle and keep-sessions-max-mails (once each;
// keep-sessions needs server), page-recipients; then `[form NAME]` sections,
// each with its to, cc and bcc (repeatable), subject-prefix, okpage,
// errorpage, required and reply-to-field, and its own allow-origin,
// send-rate, max-attachments, max-attachment-bytes and honeypot (a form
// needs server, a to, and a From: sender or reply-to-field; the settings
// before the first section are the global ones). True with *policy filled, the password not yet
// read; false with *error naming the first bad line, or the line a check
// between settings blames.
bool ParseOperatorPolicy(std::string_view text, OperatorPolicy* policy, PolicyError* error);

// Reads the file at `path`, parses it, and reads the password file it names.
// False with *error when the file can't be read (line 0), is larger than
// kMaxPolicyBytes, or is malformed, or the password file is refused (the
// line of auth-password-file).
bool LoadOperatorPolicy(const char* path, OperatorPolicy* policy, PolicyError* error);

// The warning for a policy that lets a page send mail to any address it
// names (LetsPagesChooseAnyRecipient) while `served` (what is served beyond
// loopback, in words) is reachable; "" when there is nothing to warn of.
std::string DescribeOpenRecipients(const OperatorPolicy& policy, std::string_view path,
                                   std::string_view served);

// "policy FILE, line N: reason", or "policy FILE: reason" for line 0.
std::string DescribePolicyError(std::string_view path, const PolicyError& error);

}  // namespace larkpost
