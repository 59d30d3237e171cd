// CFormMailExtension: the module's one extension object. It reports the
// interface version and its description, holds the live policy snapshot (the
// operator's policy, the rate limiter it asks for, the sessions kept with its
// relay; gateway/policy_snapshot.h), and its command table binds the commands
// Default, Send and SendForm to their handlers. Shared by every request
// thread: each request runs under the snapshot that was live when it entered;
// a reload replaces the live one for the requests after it. Its destruction,
// when the module unloads, ends the kept sessions with QUIT.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
#include <string_view>
#include <vector>

#include "gateway/policy_snapshot.h"
#include "platform/cstring.h"
#include "platform/http_server.h"

namespace larkpost {
class FormAnswer;
class SpoolDelivery;
class SpoolStore;
class SubmissionStore;
class WebhookDelivery;
struct SpoolAttempt;
struct SpooledMessage;
class SendReport;
struct FormFile;
struct FormDefinition;
struct SendFormFields;
struct SendRequester;
struct Submission;
}  // namespace larkpost

class CMailClient;
class CMailMessage;

class CFormMailExtension : public CHttpServer {
  public:
    CFormMailExtension();
    ~CFormMailExtension() override;

    // The description, empty until GetExtensionVersion.
    CString GetTitle() const override;

    // Interface version 2.0 and the description (string 102), which is also
    // kept as the title; then the operator's policy from the file that
    // LARKPOST_POLICY names, if it names one, with its password file and,
    // when it asks for TLS, the trusted certificates. TRUE, or FALSE when
    // one of those can't be read or is malformed: the reason, with the file
    // name and line, is then written to stderr (the host has no other way to
    // learn it) and last-error is ERROR_INVALID_DATA. When the host says it
    // serves beyond loopback (HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE) and the
    // policy lets a page name any recipient, a warning goes to stderr.
    BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) override;

    // Reads the policy file at `path` as GetExtensionVersion does. With
    // `apply`, requests that enter afterwards run under it, while those
    // already running finish under the one they began with; without, it is
    // only checked. FALSE when a file can't be read or is malformed: the
    // reason, with the file name and line, is written to stderr, the live
    // policy stays as it was, and last-error is ERROR_INVALID_DATA. Any
    // thread; two reloads at once both succeed, the later one live.
    BOOL LoadPolicy(const char* path, bool apply);

    // Runs the request under the live policy snapshot, taken now and kept
    // until the request ends.
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) override;

    // Default, the default command, Send with its nine texts, SendForm,
    // which reads its body itself, and Challenge with its form.
    larkpost::ParseMap GetParseMap() const override;

    // Writes the default page (104).
    void Default(CHttpServerContext* pCtxt);

    // GET Challenge&form=NAME: a fresh ALTCHA challenge for the form (or, for
    // an empty name, for the global bot-check) as JSON with 200,
    // Cache-Control: no-store and CORS for the form's origins; 404 (JSON)
    // when there is no such form or its check is no ALTCHA; 503 with
    // Retry-After when none can be issued.
    void Challenge(CHttpServerContext* pCtxt, LPCTSTR form);

    // Checks the form's fields, composes one message and delivers it over
    // SMTP to port 25 of `server`, or to the policy's relay as its settings
    // say; answers with a redirect to `okpage` or a page. What the policy
    // refuses (an origin, a rate, a server, recipients) is refused before any
    // connection. `body` comes URL-encoded as the form sent it (the command
    // table says so); the others decoded. Tells the host how it ended
    // (gateway/send_report.h).
    void Send(CHttpServerContext* pCtxt, LPCTSTR server, LPCTSTR to, LPCTSTR cc, LPCTSTR bcc,
              LPCTSTR from, LPCTSTR subject, LPCTSTR body, LPCTSTR subjectprefix, LPCTSTR okpage);

    // SendForm, a POST that reads its own body (form-encoded or multipart):
    // Send's nine fields and checks (no okpage needed for a JSON answer),
    // the other fields after the body, the files as attachments within the
    // policy's bounds, the policy's honeypot; answers with Send's pages and
    // redirect, or with JSON when the request accepts it
    // (gateway/form_answer.h). Tells the host how it ended, as Send does.
    // With a field `form` naming one of the policy's forms, the mail goes as
    // that form says (SendDefinedForm); an unknown one gets page 130. Without
    // it, and with page-recipients off, page 131 before any connection.
    void SendForm(CHttpServerContext* pCtxt);

    // Writes page `page` with `error` as a signed decimal number in place of
    // its first placeholder and `reply` (a mail server's text, escaped) in
    // place of its second.
    void WriteErrorPage(CHttpServerContext* pCtxt, UINT page, DWORD error, const CString& reply);

  protected:
    // The rest of a SendForm that names `defined`, one of `policy`'s forms:
    // the form's checks (gateway/defined_form.h), its files' bounds, its
    // origins and rate (`limiter`, null when no rate is set), its bot check
    // (of `botChecks`, null for none), its honeypot, then the mail to its
    // recipients through the relay.
    void SendDefinedForm(const larkpost::OperatorPolicy& policy, larkpost::SendRateLimiter* limiter,
                         const larkpost::PolicyBotChecks* botChecks,
                         const larkpost::FormDefinition& defined,
                         const larkpost::SendRequester& requester, larkpost::SendFormFields fields,
                         std::vector<larkpost::FormFile> files, larkpost::SendReport& report,
                         larkpost::FormAnswer& answer);

    // How a delivery ended: redirected, or which page it gets.
    enum class Delivery { Delivered, ConnectFailed, SendFailed };

    // Delivers `message` to `server` (the relay's when the policy fixes
    // one): over a session of its own, greeted, transferred and ended with
    // QUIT; or, with kept sessions, over a kept one (RSET first) when there is
    // one, given back afterwards. A kept session that fails before the server
    // accepted MAIL FROM is ended and the mail offered once more over a fresh
    // session; a later failure never is, so no mail goes twice. On failure
    // *error and *reply hold the failing step's code and reply text, read
    // at once.
    // With `stored`, the data is that text (a spooled message's) and
    // `message` gives only the envelope.
    Delivery DeliverMessage(const CMailMessage& message, const char* server, DWORD* error,
                            CString* reply, const std::string* stored = nullptr);

    // The rows a defined form's submission commits with its mail in the
    // spool's transaction (its stored copy, its webhooks), or none. `fileBytes`:
    // the bytes of each of its files when the form keeps them
    // (larkpost::KeptFileBytes), else empty.
    std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> SubmissionRows(
        const larkpost::FormDefinition& form, const larkpost::Submission& submission,
        const std::vector<std::string>& fileBytes);

    // What follows a defined form's submission once it is committed with
    // its rows, before the visitor is answered.
    void FollowSubmission(const larkpost::FormDefinition& form,
                          const larkpost::Submission& submission);

    // DeliverMessage for a Send or SendForm, its report kept: the exchange's
    // duration and how it ended. 0 when delivered, else the page the failure
    // gets (the connect page or the send page), *error and *reply filled.
    // With a spool, the message is committed to it instead and 0 returned
    // only once its transaction has committed; a refused commit is logged
    // and gets the spool's page (503).
    // `alongside`: rows of other stores that commit with it (a spool only).
    UINT DeliverReported(
        const CMailMessage& message, const char* server, larkpost::SendReport& report,
        DWORD* error, CString* reply,
        std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> alongside = {});

    // A defined form's auto-reply for `submission` (FollowSubmission's step):
    // claimed in the ledger, then committed to the spool as a message of its
    // own with an empty envelope sender; counted in AutoReplyOutcomes, a
    // failure logged. Never changes what the visitor is answered.
    void SendAutoReply(const larkpost::FormDefinition& form,
                       const larkpost::Submission& submission);

    // The spool's side of DeliverReported.
    UINT SpoolReported(
        larkpost::SpoolStore& spool, const CMailMessage& message, const char* server,
        larkpost::SendReport& report,
        std::vector<std::function<bool(larkpost::SpoolDatabase&, std::string*)>> alongside = {});

    // One attempt of the delivery threads at a spooled message, under the
    // live policy: its stored text over the relay as DeliverMessage sends.
    larkpost::SpoolAttempt DeliverSpooled(const larkpost::SpooledMessage& spooled);

    // Runs the delivery threads for `snapshot`'s spool (stopping those of
    // another spool or schedule), or none when it has no spool.
    void ServeSpool(const larkpost::PolicySnapshot& snapshot);
    void WakeSpoolDelivery();
    // The delivery threads' housekeeping: deletes the stored submissions
    // expired at `nowMs`; the ms until it should run again.
    int64_t SweepSubmissions(larkpost::SubmissionStore& store, int64_t nowMs);

    // The write of a defined form's submission's webhooks (those not
    // disabled) that commits with its mail, or null when it has none; and
    // the delivery threads woken once it has committed.
    std::function<bool(larkpost::SpoolDatabase&, std::string*)> WebhookWrite(
        const larkpost::FormDefinition& form, const larkpost::Submission& submission);
    void WakeWebhooks(const larkpost::FormDefinition& form);
    // Runs the webhook delivery threads for `snapshot`'s queue with the
    // spool's schedule (stopping those of another), or none. Called once
    // `snapshot` is live, since the threads sign with its keys.
    void ServeWebhooks(const larkpost::PolicySnapshot& snapshot);
    // The key of `form`'s webhook at `url` under the live policy; false when
    // it has no such webhook any more.
    bool WebhookKey(const std::string& form, const std::string& url, std::string* key) const;

  public:
    // One operator command on the spool (LarkpostQueue in platform/isapi.h):
    // 0 with the answer in *reply, or the error code with the reason.
    DWORD QueueCommand(std::string_view command, std::string* reply);
    // The operator's commands on the stored submissions, "submissions"
    // taken off the command's front: as QueueCommand.
    DWORD SubmissionsCommand(std::string_view command, std::string* reply);
    // The operator's commands on the webhooks, "webhooks" taken off the
    // command's front: as QueueCommand.
    DWORD WebhooksCommand(std::string_view command, std::string* reply);

    // The spool's state for the host's metrics (LarkpostSpoolStatus in
    // platform/isapi.h); false when the policy sets no spool.
    bool SpoolStatus(HSE_LARKPOST_SPOOL_STATUS* status);

    // Stops the spool's delivery threads, letting the exchange in progress
    // finish (the module's TerminateExtension). Safe to call again.
    void StopSpoolDelivery();

  protected:
    // Opens the SMTP session of one Send with `server`: the relay's port,
    // TLS and EHLO when the policy asks for TLS or keeps sessions, EHLO (HELO
    // if it is refused) for `message`'s 8-bit text, else the plain Connect to
    // port 25 (or the relay's port). As CMailClient::Connect.
    BOOL ConnectToRelay(CMailClient& client, const char* server,
                        const CMailMessage& message) const;

    // Logs in with the relay's user and password; TRUE at once when the
    // policy names no user. As CMailClient::Authenticate.
    BOOL AuthenticateToRelay(CMailClient& client) const;

    // The snapshot the calling thread's request runs under; outside a
    // request (a handler called directly), the live one.
    std::shared_ptr<const larkpost::PolicySnapshot> RequestPolicy() const;

    CString Description;
    larkpost::LivePolicy Live;  // empty until GetExtensionVersion reads a policy
    // The ALTCHA challenges solved and accepted, kept across reloads: a
    // replay after a reload is still one.
    std::shared_ptr<larkpost::SpentChallenges> Spent =
        std::make_shared<larkpost::MemorySpentChallenges>();
    std::mutex SpoolMutex;  // the delivery threads' start and stop
    std::unique_ptr<larkpost::SpoolDelivery> SpoolDeliveryThreads;
    // Delivery attempts by how they ended (larkpost::SpoolEnd), across
    // reloads and spools.
    std::atomic<uint64_t> SpoolAttempts[3] = {};
    // Auto-replies by how they ended (larkpost::AutoReplyOutcome), across
    // reloads.
    std::atomic<uint64_t> AutoReplyOutcomes[4] = {};
    std::unique_ptr<larkpost::WebhookDelivery> WebhookDeliveryThreads;  // under SpoolMutex
    // Webhook attempts by how they ended (larkpost::WebhookEnd).
    std::atomic<uint64_t> WebhookAttempts[4] = {};
};
