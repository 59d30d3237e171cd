/*
 * Collects how one Send went and hands it to the host in a single call from the destructor. The
 * outcome methods only store values, each replacing the outcome and page of the one before, so the
 * last call decides what is reported. A path that calls none of them reports
 * HSE_LARKPOST_SEND_ERROR with page 500.
 */
#include "gateway/send_report.h"

#include <algorithm>

#include "gateway/shared_state/shared_state_errors.h"
#include "platform/isapi.h"

namespace larkpost {

void SendReport::StartExchange() {
    m_exchangeStart = std::chrono::steady_clock::now();
}

// Measures from the latest StartExchange, which must come first. A Send that never connects calls
// neither and reports 0.
void SendReport::EndExchange() {
    const auto elapsed = std::chrono::steady_clock::now() - m_exchangeStart;
    m_exchangeUs = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}

void SendReport::Refused(UINT page) {
    m_outcome = HSE_LARKPOST_SEND_REFUSED;
    m_page = page;
}

void SendReport::Failed(UINT page, DWORD error) {
    m_outcome = HSE_LARKPOST_SEND_FAILED;
    m_page = page;
    m_error = error;
}

void SendReport::Delivered() {
    m_outcome = HSE_LARKPOST_SEND_DELIVERED;
    m_page = 0;
}

void SendReport::Spooled(int64_t id) {
    m_outcome = HSE_LARKPOST_SEND_SPOOLED;
    m_page = 0;
    m_spoolId = id;
}

void SendReport::Honeypot() {
    m_outcome = HSE_LARKPOST_SEND_HONEYPOT;
    m_page = 0;
}

void SendReport::BotCheckRefused(UINT page, bool verifierError) {
    m_outcome =
        verifierError ? HSE_LARKPOST_SEND_VERIFIER_ERROR : HSE_LARKPOST_SEND_BOT_CHECK_FAILED;
    m_page = page;
}

SendReport::~SendReport() {
    HSE_LARKPOST_SEND_REPORT report{};
    report.cbSize = sizeof report;
    report.dwOutcome = m_outcome;
    report.dwPage = m_page;
    report.dwError = m_error;
    report.dwRecipients = static_cast<DWORD>(std::max(m_recipients, 0));
    // The field holds 32 bits of microseconds, about 71 minutes; a longer exchange is reported as
    // the maximum and does not wrap to a small number.
    report.dwSmtpMicroseconds =
        static_cast<DWORD>(std::clamp<int64_t>(m_exchangeUs, 0, 0xFFFFFFFF));
    // These pointers borrow the members' buffers, which live until the destructor's body has
    // ended.
    report.lpszClient = m_client.c_str();
    report.lpszMailServer = m_server.c_str();
    report.lpszForm = m_form.c_str();
    // The module's errors since the last report, from any thread: the host
    // sums them, so each is counted once.
    report.dwSharedStateErrors =
        static_cast<DWORD>(std::min<uint64_t>(TakeSharedStateErrors(), 0xFFFFFFFF));
    report.ullSpoolId = static_cast<unsigned long long>(m_spoolId);
    DWORD size = sizeof report;
    // A host that does not know the request refuses it; nothing else depends on it.
    m_pCtxt->ServerSupportFunction(HSE_REQ_LARKPOST_SEND_REPORT, &report, &size, nullptr);
}

}  // namespace larkpost
