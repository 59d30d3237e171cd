// One Send as a module reported it through HSE_REQ_LARKPOST_SEND_REPORT
// (platform/isapi.h): what the host's metrics count and its audit line
// shows. A value read on the worker thread that ran the Send; its texts point
// into the module's report and live only while the report is handled.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/isapi.h"

namespace larkpost {

constexpr size_t kMaxReportedTextBytes = 1024;  // a client or server name is far shorter

struct SendRecord {
    DWORD outcome = HSE_LARKPOST_SEND_ERROR;  // HSE_LARKPOST_SEND_*
    DWORD page = 0;                           // 0 for a delivery
    DWORD error = 0;
    DWORD recipients = 0;
    int64_t smtp_us = 0;
    std::string_view client;     // untrusted where a proxy named it: escaped when shown
    std::string_view server;     // from the form: escaped when shown
    std::string_view form = {};  // the operator's form it named; "" for none (or an older module)
    DWORD sharedStateErrors = 0;  // the module's failed shared-state calls since its last report
    unsigned long long spoolId = 0;  // a spooled Send's id in the spool; 0 otherwise
};

// Reads a module's report. False when it is not one: no buffer, a size or
// cbSize short of the fields read here, an outcome not known, or a text
// missing. Texts longer than kMaxReportedTextBytes are cut. A report that
// ends before lpszForm (a module built before it) names no form.
bool ReadSendReport(const void* buffer, const DWORD* size, SendRecord* record);

}  // namespace larkpost
