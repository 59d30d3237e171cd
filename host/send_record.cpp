/*
 * Copies a module's report into a SendRecord, accepting reports of different lengths. The fields
 * up to lpszMailServer are required; the later ones are read one by one if the report reaches
 * them, and otherwise get an empty or zero value. On failure the record is left as it was.
 */
#include "host/send_record.h"

#include <cstddef>
#include <cstring>

namespace larkpost {

bool ReadSendReport(const void* buffer, const DWORD* size, SendRecord* record) {
    // Size of the required part: the end of lpszMailServer, measured by offset so that fields
    // added behind it don't raise the minimum.
    constexpr size_t kKnownBytes = offsetof(HSE_LARKPOST_SEND_REPORT, lpszMailServer) +
                                   sizeof(HSE_LARKPOST_SEND_REPORT::lpszMailServer);
    if (buffer == nullptr || size == nullptr || *size < kKnownBytes) {
        return false;
    }
    // Only the required part is filled. Fields behind it stay uninitialised in this copy, which is
    // why they are read from the buffer further down.
    HSE_LARKPOST_SEND_REPORT report;
    std::memcpy(&report, buffer, kKnownBytes);
    if (report.cbSize < kKnownBytes || report.dwOutcome > HSE_LARKPOST_SEND_SPOOLED ||
        report.lpszClient == nullptr || report.lpszMailServer == nullptr) {
        return false;
    }
    record->outcome = report.dwOutcome;
    record->page = report.dwPage;
    record->error = report.dwError;
    record->recipients = report.dwRecipients;
    record->smtp_us = report.dwSmtpMicroseconds;
    // The view's length is capped, so a text of 1500 bytes gives a view of 1024 with no null at
    // its end; use the view's length.
    record->client =
        std::string_view(report.lpszClient, strnlen(report.lpszClient, kMaxReportedTextBytes));
    record->server = std::string_view(report.lpszMailServer,
                                      strnlen(report.lpszMailServer, kMaxReportedTextBytes));
    constexpr size_t kWithForm =
        offsetof(HSE_LARKPOST_SEND_REPORT, lpszForm) + sizeof(HSE_LARKPOST_SEND_REPORT::lpszForm);
    record->form = {};
    // Both the caller's size and the report's own cbSize must cover the field, or the read could
    // pass the end of the buffer or take bytes the module didn't declare.
    if (*size >= kWithForm && report.cbSize >= kWithForm) {
        LPCSTR form = nullptr;
        std::memcpy(&form,
                    static_cast<const char*>(buffer) + offsetof(HSE_LARKPOST_SEND_REPORT, lpszForm),
                    sizeof form);
        if (form != nullptr) {
            record->form = std::string_view(form, strnlen(form, kMaxReportedTextBytes));
        }
    }
    constexpr size_t kWithErrors = offsetof(HSE_LARKPOST_SEND_REPORT, dwSharedStateErrors) +
                                   sizeof(HSE_LARKPOST_SEND_REPORT::dwSharedStateErrors);
    // Set before the test, so a reused record doesn't keep the count from an earlier report.
    record->sharedStateErrors = 0;
    if (*size >= kWithErrors && report.cbSize >= kWithErrors) {
        std::memcpy(&record->sharedStateErrors,
                    static_cast<const char*>(buffer) +
                        offsetof(HSE_LARKPOST_SEND_REPORT, dwSharedStateErrors),
                    sizeof record->sharedStateErrors);
    }
    constexpr size_t kWithSpoolId = offsetof(HSE_LARKPOST_SEND_REPORT, ullSpoolId) +
                                    sizeof(HSE_LARKPOST_SEND_REPORT::ullSpoolId);
    record->spoolId = 0;
    // The same two-size test as above; a shorter report leaves the id at 0, meaning not spooled.
    if (*size >= kWithSpoolId && report.cbSize >= kWithSpoolId) {
        std::memcpy(&record->spoolId,
                    static_cast<const char*>(buffer) +
                        offsetof(HSE_LARKPOST_SEND_REPORT, ullSpoolId),
                    sizeof record->spoolId);
    }
    return true;
}

}  // namespace larkpost
