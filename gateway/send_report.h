// How one Send ended, told to the host once when the Send returns (through
// HSE_REQ_LARKPOST_SEND_REPORT, see platform/isapi.h) for the host's metrics
// and audit line: the outcome and page, the client, the recipient count, the
// mail server, the operator's form it named and the SMTP exchange's duration. Never an address, the
// subject or the body. Lives on the stack of one command handler; a host
// that does not take the report changes nothing.
#pragma once

#include <chrono>
#include <string>

#include "platform/isapi.h"
#include "platform/server_context.h"

namespace larkpost {

class SendReport {
  public:
    // Until told otherwise the Send counts as failed inside the module (an
    // exception left the handler: the framework answers 500).
    explicit SendReport(CHttpServerContext* pCtxt) : m_pCtxt(pCtxt) {}
    ~SendReport();
    SendReport(const SendReport&) = delete;
    SendReport& operator=(const SendReport&) = delete;

    void SetClient(std::string client) { m_client = std::move(client); }
    void SetMailServer(const char* server) { m_server = server; }
    void SetRecipients(int count) { m_recipients = count; }
    // The operator's form the Send names; only a defined one, so the host's
    // metrics see no name a visitor made up.
    void SetForm(std::string name) { m_form = std::move(name); }
    const std::string& Form() const { return m_form; }

    // The SMTP exchange begins (before connecting) and ends (after closing).
    void StartExchange();
    void EndExchange();

    // The outcome: refused with `page` before any connection; failed with
    // `page` and the error number it shows; delivered; or a bot's post that
    // filled the honeypot field, answered as delivered and not sent.
    void Refused(UINT page);
    void Failed(UINT page, DWORD error);
    void Delivered();
    // Committed to the spool as message `id`, to be delivered later.
    void Spooled(int64_t id);
    void Honeypot();
    // Refused with `page` because its bot check failed, or could not be
    // made (`verifierError`), before any connection.
    void BotCheckRefused(UINT page, bool verifierError);

  private:
    CHttpServerContext* m_pCtxt;
    DWORD m_outcome = HSE_LARKPOST_SEND_ERROR;
    UINT m_page = 500;
    DWORD m_error = 0;
    int m_recipients = 0;
    std::string m_client = "-";
    std::string m_server;
    std::string m_form;
    int64_t m_spoolId = 0;
    std::chrono::steady_clock::time_point m_exchangeStart{};
    int64_t m_exchangeUs = 0;
};

}  // namespace larkpost
