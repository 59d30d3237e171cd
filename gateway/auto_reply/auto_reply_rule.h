// Whether a submission of a form gets an auto-reply, where it goes, who it
// comes from and the lines its header carries so that no responder answers
// it. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/policy/auto_reply_settings.h"

namespace larkpost {

// RFC 3834's mark of an automatic reply, and Exchange's request that no
// out-of-office or read receipt answers it; no Precedence (no standard
// gives it a meaning).
constexpr const char* kAutoReplyHeaderLines =
    "Auto-Submitted: auto-replied\r\n"
    "X-Auto-Response-Suppress: All\r\n";

enum class AutoReplyVerdict {
    None,       // the form has no auto-reply
    NoAddress,  // it has, but the visitor's address is none a reply may go to
    Claim,      // it has: the ledger decides whether one goes within the interval
};

// How one submission's auto-reply ended, as the metrics count them.
enum class AutoReplyOutcome {
    Sent,        // committed to the spool
    Suppressed,  // one went to the address within the interval
    NoAddress,   // no address a reply may go to
    Failed,      // the ledger or the spool refused (logged)
};
constexpr size_t kAutoReplyOutcomes = 4;

// `visitorAddress` is the submission's (untrusted, checked as one mailbox
// already): a reply goes only to a plain local part at a host name, the shape
// the policy takes for its own recipients, nothing a relay routes onward.
AutoReplyVerdict JudgeAutoReply(const AutoReplySettings& settings, std::string_view visitorAddress);

// The header's From: the relay's `sender` when set, else the form's first
// `to` (a form has one); the envelope's MAIL FROM stays empty either way.
std::string AutoReplyFrom(const std::string& relaySender, const std::vector<std::string>& formTo);

// `header`, a header block ending with its empty line, with
// kAutoReplyHeaderLines before that line.
std::string WithAutoReplyLines(std::string_view header);

}  // namespace larkpost
