// Numbers of the module's resources: the string table entry with the
// extension's description and the HTML pages. Constants only.
#pragma once

#include "platform/windows_types.h"

constexpr UINT IDS_EXTENSION_DESCRIPTION = 102;  // "Larkpost ISAPI module"

constexpr UINT IDR_HTML_DEFAULT = 104;         // the default page with the sample form
constexpr UINT IDR_HTML_NO_OKPAGE = 107;       // Send: the okpage field is empty
constexpr UINT IDR_HTML_SEND_FAILED = 108;     // Send: delivery failed (%1 error, %2 reply)
constexpr UINT IDR_HTML_NO_RECIPIENTS = 109;   // Send: no recipient in To, Cc or Bcc
constexpr UINT IDR_HTML_CONNECT_FAILED = 111;  // Send: connecting failed (%1 error, %2 reply)
constexpr UINT IDR_HTML_NO_SERVER = 112;       // Send: the server field is empty
constexpr UINT IDR_HTML_NO_FROM = 115;         // Send: the from field is empty

// Refusals of the operator's policy; nothing is sent and no connection made.
constexpr UINT IDR_HTML_SERVER_REFUSED = 120;       // the form's server is not allowed (%1 it)
constexpr UINT IDR_HTML_RECIPIENT_REFUSED = 121;    // a recipient is not allowed (%1 its address)
constexpr UINT IDR_HTML_TOO_MANY_RECIPIENTS = 122;  // %1 recipients given, %2 the bound
constexpr UINT IDR_HTML_ORIGIN_REFUSED = 123;       // posted from a page not allowed (status 403)
constexpr UINT IDR_HTML_RATE_EXCEEDED = 124;        // too many Sends (status 429; %1 seconds)

// SendForm's own refusals; nothing is sent and no connection made.
constexpr UINT IDR_HTML_TOO_MANY_ATTACHMENTS = 125;   // more files than max-attachments (%1 it)
constexpr UINT IDR_HTML_ATTACHMENTS_TOO_LARGE = 126;  // over max-attachment-bytes (%1 it)
constexpr UINT IDR_HTML_FIELD_REFUSED = 127;          // %1 the field's name, %2 why
constexpr UINT IDR_HTML_FORM_UNREADABLE = 128;        // the body can't be read (%1 why)

// The forms the operator defines ([form NAME] in the policy).
constexpr UINT IDR_HTML_FIELD_SET_BY_FORM = 129;    // a page sent %1 with a form (status 400)
constexpr UINT IDR_HTML_UNKNOWN_FORM = 130;         // no form %1 is defined (status 404)
constexpr UINT IDR_HTML_PAGE_RECIPIENTS_OFF = 131;  // page-recipients = no (status 403)
constexpr UINT IDR_HTML_FORM_SENT = 132;            // delivered, and the form names no okpage

// The bot check a form's post must pass (bot-check in the policy).
constexpr UINT IDR_HTML_BOT_CHECK_FAILED = 133;       // no proof, or a wrong or spent one (403)
constexpr UINT IDR_HTML_BOT_CHECK_UNAVAILABLE = 134;  // the verifier failed (503; %1 seconds)
constexpr UINT IDR_HTML_SHARED_STATE_DOWN = 140;  // the shared rate store is away (503; %1 seconds)

// The durable spool (spool in the policy).
constexpr UINT IDR_HTML_SPOOL_FAILED = 135;  // the submission could not be committed (503)
