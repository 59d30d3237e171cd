// The ISAPI extension interface between a web server and an extension module:
// the request's control block, the version record, and the status and
// support-function numbers. Both the module and the host speak only this.
#pragma once

#include "platform/windows_types.h"

using HCONN = void*;

constexpr DWORD HSE_VERSION_MAJOR = 2;
constexpr DWORD HSE_VERSION_MINOR = 0;
constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
constexpr DWORD HSE_LOG_BUFFER_LEN = 80;

// Results of HttpExtensionProc.
constexpr DWORD HSE_STATUS_SUCCESS = 1;
constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr DWORD HSE_STATUS_PENDING = 3;
constexpr DWORD HSE_STATUS_ERROR = 4;

// Requests of ServerSupportFunction.
//  HSE_REQ_SEND_URL_REDIRECT_RESP: lpvBuffer is the URL, *lpdwSize its length;
//    the host answers with a redirect to it.
//  HSE_REQ_SEND_RESPONSE_HEADER: lpvBuffer is the status text ("200 OK", or
//    null for "200 OK"), lpdwDataType points to the header lines, each ended by
//    "\r\n", optionally followed by the empty line "\r\n".
constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
constexpr DWORD HSE_REQ_SEND_URL = 2;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;

constexpr DWORD HSE_IO_SYNC = 0x00000001;

// Requests from HSE_REQ_END_RESERVED on belong to the host. Larkpost's host
// takes one of them, HSE_REQ_LARKPOST_SEND_REPORT: a module tells it how one
// Send ended, for the host's metrics and audit line. lpvBuffer points to a
// HSE_LARKPOST_SEND_REPORT whose cbSize is set, lpdwSize to that size,
// lpdwDataType is null. Any call of the request is valid, at most once per
// Send; a host that does not know the request returns FALSE, and a module
// goes on as if it had reported.
constexpr DWORD HSE_REQ_END_RESERVED = 1000;
constexpr DWORD HSE_REQ_LARKPOST_SEND_REPORT = HSE_REQ_END_RESERVED + 0x4C50;  // "LP"

// How a Send ended.
constexpr DWORD HSE_LARKPOST_SEND_DELIVERED = 0;  // the mail server took the mail
constexpr DWORD HSE_LARKPOST_SEND_REFUSED = 1;    // refused before any connection (form, policy)
constexpr DWORD HSE_LARKPOST_SEND_FAILED = 2;     // the SMTP exchange failed
constexpr DWORD HSE_LARKPOST_SEND_ERROR = 3;      // the module failed (status 500)
constexpr DWORD HSE_LARKPOST_SEND_HONEYPOT = 4;   // a bot's post: answered as delivered, not sent
constexpr DWORD HSE_LARKPOST_SEND_BOT_CHECK_FAILED = 5;  // its bot check failed: refused (403)
constexpr DWORD HSE_LARKPOST_SEND_VERIFIER_ERROR = 6;    // its bot check could not be made (503)
constexpr DWORD HSE_LARKPOST_SEND_SPOOLED = 7;  // committed to the spool, delivered later

// One Send's report. It names no mail address, subject or body: the host
// logs what it gets. The texts are zero-terminated and stay valid for the
// call only. New fields are only ever appended: a host reads the cbSize
// bytes it knows.
struct HSE_LARKPOST_SEND_REPORT {
    DWORD cbSize;              // sizeof(HSE_LARKPOST_SEND_REPORT)
    DWORD dwOutcome;           // HSE_LARKPOST_SEND_*
    DWORD dwPage;              // the page answered; 0 for a delivery (a redirect)
    DWORD dwError;             // the error number a failed exchange showed; else 0
    DWORD dwRecipients;        // To, Cc and Bcc as parsed; 0 when not parsed yet
    DWORD dwSmtpMicroseconds;  // the SMTP exchange, connecting to closing; 0 when none ran
    LPCSTR lpszClient;         // the client address as the module judged it
    LPCSTR lpszMailServer;     // the mail server named or used; "" when none
    LPCSTR lpszForm;           // the operator's form it named, only a defined one; "" when none
    DWORD dwSharedStateErrors;  // calls to the shared state that failed since the last report
    unsigned long long ullSpoolId;  // the spool's id of a spooled message; else 0
};

// An export of Larkpost's own beside the two, which a module may have and the
// host finds with dlsym: LarkpostLoadPolicy reads the operator policy file
// `lpszPolicyFile` (with the files it names) as the module does when loaded.
// With HSE_LARKPOST_POLICY_APPLY, requests that begin afterwards run under
// it while those running finish under theirs; with HSE_LARKPOST_POLICY_CHECK
// it is only checked, and may be called before GetExtensionVersion. FALSE
// when it is refused: the module has written the reason, with the file and
// line, to stderr, and the policy in force stays. Any thread, at any time
// while the module is loaded. A module without it cannot reload its policy.
constexpr const char* HSE_LARKPOST_LOAD_POLICY_EXPORT = "LarkpostLoadPolicy";
constexpr DWORD HSE_LARKPOST_POLICY_CHECK = 0;
constexpr DWORD HSE_LARKPOST_POLICY_APPLY = 1;
using PFN_LARKPOSTLOADPOLICY = BOOL(WINAPI*)(LPCSTR lpszPolicyFile, DWORD dwFlags);

// Another export of Larkpost's own, which a module may have: LarkpostQueue runs
// one operator command on the module's spool ("list", "show ID", "show ID
// body", "retry ID", "retry all", "delete ID") and writes its answer, text
// for the operator, zero-terminated into lpszReply of *lpdwSize bytes. It
// returns 0 when done, else (the module's last-error value being its own)
// the code: ERROR_NOT_FOUND (no such message), ERROR_INVALID_PARAMETER (no
// such command), ERROR_NOT_READY (no spool), ERROR_BUSY (the message is
// being sent just now) or ERROR_INSUFFICIENT_BUFFER (*lpdwSize then says
// what is needed, nothing written), the answer saying why. Any thread.
constexpr const char* HSE_LARKPOST_QUEUE_EXPORT = "LarkpostQueue";
constexpr DWORD HSE_LARKPOST_QUEUE_NO_ROOM = 122;  // ERROR_INSUFFICIENT_BUFFER
using PFN_LARKPOSTQUEUE = DWORD(WINAPI*)(LPCSTR lpszCommand, LPSTR lpszReply, LPDWORD lpdwSize);

// A third export of Larkpost's own, which a module may have:
// LarkpostSpoolStatus fills the record (its cbSize set by the caller) with
// the spool's state for the host's metrics: messages by state, the oldest
// one's age, delivery attempts by outcome since the module was loaded, the
// submissions stored in the spool's database, the auto-replies by outcome,
// then the webhooks queued and their attempts by outcome.
// FALSE when the module runs without a spool (the record is then left
// alone), or cbSize is not the record's. Any thread.
constexpr const char* HSE_LARKPOST_SPOOL_STATUS_EXPORT = "LarkpostSpoolStatus";
struct HSE_LARKPOST_SPOOL_STATUS {
    DWORD cbSize;  // sizeof(HSE_LARKPOST_SPOOL_STATUS)
    DWORD dwReserved;
    std::uint64_t ullQueued;        // messages waiting for delivery
    std::uint64_t ullFailed;        // messages failed for good, kept for the operator
    std::uint64_t ullOldestAgeMs;   // age of the oldest message, 0 when none
    std::uint64_t ullDelivered;     // attempts that ended with the server's 250
    std::uint64_t ullDeferred;      // attempts to be tried again (a 4xx, no connection)
    std::uint64_t ullFailedAttempts;  // attempts that failed the message (a 5xx, its lifetime)
    std::uint64_t ullStoredSubmissions;  // submissions the forms keep (keep-submissions)
    std::uint64_t ullAutoRepliesSent;        // auto-replies committed to the spool
    std::uint64_t ullAutoRepliesSuppressed;  // not sent: one went to the address in its interval
    std::uint64_t ullAutoRepliesNoAddress;   // not sent: no address a reply may go to
    std::uint64_t ullAutoRepliesFailed;      // not sent: the ledger or the spool refused
    std::uint64_t ullWebhooksQueued;   // webhooks waiting for delivery
    std::uint64_t ullWebhookDelivered;  // webhook attempts answered 2xx
    std::uint64_t ullWebhookRetried;    // to be tried again (another answer, or none)
    std::uint64_t ullWebhookFailed;     // given up: the lifetime ended, or the webhook went
    std::uint64_t ullWebhookDisabled;   // answered 410: the webhook disabled for its form
};
using PFN_LARKPOSTSPOOLSTATUS = BOOL(WINAPI*)(HSE_LARKPOST_SPOOL_STATUS* pStatus);

// A server variable of Larkpost's host: "http" when REMOTE_ADDR is the
// address of the connection's own peer (which may be a proxy), "fastcgi" when
// a front server passed REMOTE_ADDR on. Another host may not have it.
constexpr const char* HSE_LARKPOST_FRONT_VARIABLE = "LARKPOST_FRONT";

// An environment variable Larkpost's host sets before loading a module when
// it serves beyond loopback: what it serves there, in words ("0.0.0.0:8080",
// "FastCGI on 10.0.0.2:9001"). A module that lets pages choose recipients
// warns at load; unset, it serves loopback only.
constexpr const char* HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE = "LARKPOST_BEYOND_LOOPBACK";

namespace larkpost {

// The longest URL, in bytes, a module may hand to HSE_REQ_SEND_URL_REDIRECT_RESP:
// the host refuses a longer one (browsers and proxies stop far below this), so
// a module checks its URL against it before it does anything it can't undo.
constexpr size_t kMaxRedirectUrlBytes = 8192;

}  // namespace larkpost

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};
using LPHSE_VERSION_INFO = HSE_VERSION_INFO*;

constexpr DWORD MakeExtensionVersion(DWORD major, DWORD minor) {
    return (major << 16) | minor;
}

// One request, built by the host and valid for the length of one
// HttpExtensionProc call. lpbData holds the first cbAvailable bytes of a body
// of cbTotalBytes; the rest comes through ReadClient.
struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR name, LPVOID buffer, LPDWORD size);
    BOOL(WINAPI* WriteClient)(HCONN hConn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    BOOL(WINAPI* ReadClient)(HCONN hConn, LPVOID buffer, LPDWORD size);
    BOOL(WINAPI* ServerSupportFunction)
    (HCONN hConn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType);
};
using LPEXTENSION_CONTROL_BLOCK = EXTENSION_CONTROL_BLOCK*;

// The module's two exports, as the host looks them up.
using PFN_GETEXTENSIONVERSION = BOOL(WINAPI*)(HSE_VERSION_INFO* version);
using PFN_HTTPEXTENSIONPROC = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK* ecb);

// The optional third export of the ISAPI shape: the host calls it once before
// it unloads the module, which ends its own threads there. HSE_TERM_MUST_UNLOAD:
// the module is unloaded whatever it answers.
constexpr const char* HSE_TERMINATE_EXTENSION_EXPORT = "TerminateExtension";
constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 0x00000001;
constexpr DWORD HSE_TERM_MUST_UNLOAD = 0x00000002;
using PFN_TERMINATEEXTENSION = BOOL(WINAPI*)(DWORD dwFlags);
