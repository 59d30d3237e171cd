// The checks of a form that sends one mail, in the order Send makes them,
// shared by Send and SendForm so that both judge a form alike: the form's own
// fields (pages 112, 107, 115), the addresses a message gets from them (page
// 109 when there is no recipient), and the policy's server and recipients
// (pages 120, 122, 121). Pure functions of the form and the immutable policy;
// any thread.
#pragma once

#include "gateway/policy/operator_policy.h"
#include "message/mail_message.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

namespace larkpost {

// True when the host can redirect to `okpage` as it stands: not blanks only
// (no place to go), no byte that would end or split a header line (any
// control character, DEL included), and within the redirect's length bound.
// Checked before any mail is composed, so a delivered mail always redirects.
bool IsUsableOkPage(const char* okpage);

// The first of the form's own checks that fails, or 0: page 112 for an empty
// server (unless the policy fixes one), page 107 for an okpage that can't be
// redirected to (only when `okpageNeeded`), page 115 for an empty from.
UINT CheckSendFields(const char* server, const char* okpage, const char* from, bool fixedServer,
                     bool okpageNeeded);

// Sets the message's From from the whole `from` text (the relay's own
// sender, when the policy names one, with `from` as Reply-To) and parses
// each non-empty recipient field into its list. Returns the number of
// recipients in all three lists (0: page 109).
int AddressMessage(const OperatorPolicy& policy, const char* from, const char* to, const char* cc,
                   const char* bcc, CMailMessage* message);

// A page a Send is refused with and the two texts its placeholders show.
struct PageRefusal {
    UINT page = 0;  // 0: not refused
    CString first;
    CString second;
};

// The policy's checks after the origin and rate checks, before any
// connection: the form's server (120, unless the policy fixes one), the
// recipient count (122), then each recipient in the order To, Cc, Bcc (121,
// naming the first refused address).
PageRefusal JudgeServerAndRecipients(const OperatorPolicy& policy, const char* server,
                                     bool fixedServer, const CMailMessage& message, int recipients);

}  // namespace larkpost
