/*
 * Keeps running counts of what the host answers and what modules report, and turns them into one
 * text page on request. Request and Send counts land in fixed arrays of relaxed atomics indexed by
 * front, status, outcome and page, so counting threads don't wait for one another there. The
 * per-form table can grow and is guarded by m_formsMutex, which Render takes too. Render reads the
 * counters one at a time, so a page is not a snapshot of a single instant. Values sampled
 * elsewhere, such as queue lengths and spool state, arrive through HostGauges and are printed as
 * given.
 */
#include "host/metrics.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace larkpost {

namespace {

// Indexed by FrontKind's numeric value, so the order must follow the enum.
constexpr const char* kFrontNames[kFrontKinds] = {"http", "fastcgi"};
// Indexed by outcome code: the order must follow the HSE_LARKPOST_SEND_* values, with a name for
// each index below kOutcomes, since Render reads the array without a bounds check.
constexpr const char* kOutcomeNames[] = {"delivered", "refused",          "failed",        "error",
                                         "honeypot",  "bot_check_failed", "verifier_error", "spooled"};

// Writes the two lines that must come before a metric's samples. The help text goes out unescaped,
// so it must hold no line break or backslash.
void Header(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// Labels come already formatted and quoted but without braces, and an empty string leaves the
// braces out. Name x, labels a="1" and value 5 give x{a="1"} 5.
void Line(std::string* out, const char* name, const std::string& labels, uint64_t value) {
    char number[32];
    // A 64-bit value has at most 20 digits; with the space, the line break and the closing null
    // that makes 23 bytes, within the 32.
    std::snprintf(number, sizeof number, " %" PRIu64 "\n", value);
    *out += name;
    if (!labels.empty()) {
        *out += '{' + labels + '}';
    }
    *out += number;
}

std::string FrontLabel(size_t front) {
    return std::string("front=\"") + kFrontNames[front] + '"';
}

// One gauge or counter per served front.
template <typename Value>
void PerFront(std::string* out, const HostGauges& gauges, const char* name, const char* type,
              const char* help, Value value) {
    // The header is written even when no front is served. The callback runs just for served fronts
    // and gets the index into gauges.fronts.
    Header(out, name, type, help);
    for (size_t front = 0; front < kFrontKinds; ++front) {
        if (gauges.fronts[front].served) {
            Line(out, name, FrontLabel(front), value(front));
        }
    }
}

}  // namespace

// Both results are zeroed first and set again once both fields have been parsed, so a caller that
// ignores the return value sees 0, not half a reading.
bool ReadProcessMemory(uint64_t* resident_bytes, uint64_t* virtual_bytes) {
    *resident_bytes = 0;
    *virtual_bytes = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return false;
    }
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    // The first two fields are total and resident size, counted in pages. With 4096-byte pages,
    // "2500 300" becomes 10240000 virtual and 1228800 resident bytes.
    const bool read = std::fscanf(statm, "%llu %llu", &pages, &resident) == 2;
    // Closed before the result is tested, so a failed parse doesn't leak the stream.
    std::fclose(statm);
    if (!read) {
        return false;
    }
    const uint64_t page_bytes = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    *resident_bytes = resident * page_bytes;
    *virtual_bytes = pages * page_bytes;
    return true;
}

void HostMetrics::CountRequest(FrontKind front, int status) {
    // The range test keeps the index inside the kStatuses slots: 404 lands in slot 304 and 599 in
    // the last one, 499.
    if (status >= kMinStatus && status <= kMaxStatus) {
        m_requests[static_cast<size_t>(front)][status - kMinStatus].fetch_add(
            1, std::memory_order_relaxed);
    }
}

// Leaves m_requests alone: the 503 shows up there only if CountRequest is called for it as well.
void HostMetrics::CountQueueFull(FrontKind front) {
    m_queueFull[static_cast<size_t>(front)].fetch_add(1, std::memory_order_relaxed);
}

// The first kMaxFormLabels distinct names keep a row for the object's life; a new name after that,
// or one of the wrong shape, adds to m_otherForms, which bounds both memory and the number of
// label values. The outcome must be below kOutcomes, which CountSend ensures.
void HostMetrics::CountForm(std::string_view form, DWORD outcome) {
    // Checked before locking, since it needs no shared state. The accepted characters exclude
    // quotes, backslashes and line breaks, so Render can put a name into a label without escaping
    // it.
    bool shaped = form.size() <= kMaxFormNameBytes;
    for (const char ch : form) {
        shaped = shaped && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                            (ch >= '0' && ch <= '9') || ch == '_' || ch == '-');
    }
    std::lock_guard lock(m_formsMutex);
    if (shaped) {
        for (FormCounts& known : m_forms) {
            if (known.name == form) {
                ++known.sends[outcome];
                return;
            }
        }
        if (m_forms.size() < kMaxFormLabels) {
            m_forms.push_back(FormCounts{std::string(form), {}});
            ++m_forms.back().sends[outcome];
            return;
        }
    }
    ++m_otherForms[outcome];
}

void HostMetrics::CountSend(const SendRecord& record) {
    // An unknown outcome counts as an error, which keeps the index inside m_sends and the form
    // table.
    const size_t outcome = record.outcome < kOutcomes ? record.outcome : HSE_LARKPOST_SEND_ERROR;
    if (!record.form.empty()) {
        CountForm(record.form, static_cast<DWORD>(outcome));
    }
    // The extra slot kPages gathers the high page numbers: 999 has its own slot, while 1000 and
    // 5000 share the last one.
    const size_t page = record.page < kPages ? record.page : kPages;
    m_sends[outcome][page].fetch_add(1, std::memory_order_relaxed);
    if (record.sharedStateErrors != 0) {
        m_sharedStateErrors.fetch_add(record.sharedStateErrors, std::memory_order_relaxed);
    }
    // Tests the reported outcome, not the clamped one. Without this return, Sends that had no SMTP
    // exchange would fill the histogram with meaningless times.
    if (record.outcome != HSE_LARKPOST_SEND_DELIVERED &&
        record.outcome != HSE_LARKPOST_SEND_FAILED) {
        return;
    }
    const double seconds = static_cast<double>(record.smtp_us) / 1e6;
    size_t bucket = 0;
    // Finds the first bound not below the time, so a time equal to a bound belongs to that bound's
    // bucket, as "le" requires. 3000 us is 0.003 s: above 0.001 and 0.0025 but not 0.005, so
    // bucket 2. Above 60 s the loop ends at kSmtpBucketCount, the +Inf slot.
    while (bucket < kSmtpBucketCount && seconds > kSmtpSecondsBuckets[bucket]) {
        ++bucket;
    }
    m_smtpBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
    m_smtpSumUs.fetch_add(static_cast<uint64_t>(record.smtp_us), std::memory_order_relaxed);
}

std::string HostMetrics::Render(const HostGauges& gauges) const {
    std::string out;
    out.reserve(4096);

    Header(&out, "larkpost_requests_total", "counter",
           "Requests answered, by front and HTTP status (the host's own answers included).");
    for (size_t front = 0; front < kFrontKinds; ++front) {
        for (size_t status = 0; status < kStatuses; ++status) {
            const uint64_t count = m_requests[front][status].load(std::memory_order_relaxed);
            // Unused statuses are left out; with 500 slots per front the page would otherwise
            // carry up to 1000 lines here.
            if (count != 0) {
                Line(&out, "larkpost_requests_total",
                     FrontLabel(front) + ",status=\"" + std::to_string(status + kMinStatus) + '"',
                     count);
            }
        }
    }

    Header(&out, "larkpost_sends_total", "counter",
           "Sends by outcome (delivered, refused, failed, error, honeypot, bot_check_failed, "
           "verifier_error, spooled) and the page they "
           "were answered with; a delivery is answered with a redirect.");
    for (size_t outcome = 0; outcome < kOutcomes; ++outcome) {
        for (size_t page = 0; page <= kPages; ++page) {
            const uint64_t count = m_sends[outcome][page].load(std::memory_order_relaxed);
            // The plain delivered line is printed even at zero, so the metric has a sample before
            // the first Send.
            const bool delivered = outcome == HSE_LARKPOST_SEND_DELIVERED && page == 0;
            if (count == 0 && !delivered) {
                continue;
            }
            std::string labels = std::string("outcome=\"") + kOutcomeNames[outcome] + '"';
            // Page 0 means no page was named, so the label is omitted instead of showing a page
            // "0".
            if (page != 0) {
                labels += ",page=\"" + (page < kPages ? std::to_string(page) : "other") + '"';
            }
            Line(&out, "larkpost_sends_total", labels, count);
        }
    }

    Header(&out, "larkpost_form_sends_total", "counter",
           "Sends by the operator's form they named and their outcome.");
    {
        // Held while the rows are formatted, because CountForm may append to m_forms and move its
        // rows. Form counts are plain integers and need the lock for reading too.
        std::lock_guard lock(m_formsMutex);
        const auto lines = [&out](const std::string& name, const uint64_t* sends) {
            for (size_t outcome = 0; outcome < kOutcomes; ++outcome) {
                if (sends[outcome] != 0) {
                    Line(&out, "larkpost_form_sends_total",
                         "form=\"" + name + "\",outcome=\"" + kOutcomeNames[outcome] + '"',
                         sends[outcome]);
                }
            }
        };
        for (const FormCounts& form : m_forms) {
            lines(form.name, form.sends);
        }
        lines("other", m_otherForms);
    }

    Header(&out, "larkpost_smtp_exchange_duration_seconds", "histogram",
           "Time of a Send's SMTP exchange, from connecting to closing.");
    uint64_t cumulative = 0;
    char bound[32];
    for (size_t bucket = 0; bucket <= kSmtpBucketCount; ++bucket) {
        // The slots hold separate counts, but the format wants running totals: slots 2, 0, 1 are
        // printed as 2, 2, 3.
        cumulative += m_smtpBuckets[bucket].load(std::memory_order_relaxed);
        if (bucket < kSmtpBucketCount) {
            std::snprintf(bound, sizeof bound, "%g", kSmtpSecondsBuckets[bucket]);
        } else {
            std::snprintf(bound, sizeof bound, "+Inf");
        }
        Line(&out, "larkpost_smtp_exchange_duration_seconds_bucket",
             std::string("le=\"") + bound + '"', cumulative);
    }
    const uint64_t sum_us = m_smtpSumUs.load(std::memory_order_relaxed);
    char sum[128];
    // Integer division keeps the microseconds exact, and the zero padding keeps their place:
    // 1002003 us prints as 1.002003.
    std::snprintf(sum, sizeof sum,
                  "larkpost_smtp_exchange_duration_seconds_sum %" PRIu64 ".%06" PRIu64 "\n",
                  sum_us / 1000000, sum_us % 1000000);
    out += sum;
    // Reuses the running total instead of counting again, so the count equals the +Inf bucket even
    // while other threads add to the histogram.
    Line(&out, "larkpost_smtp_exchange_duration_seconds_count", {}, cumulative);

    PerFront(&out, gauges, "larkpost_workers_busy", "gauge", "Workers running the module now.",
             [&](size_t front) { return gauges.fronts[front].workers_busy; });
    PerFront(&out, gauges, "larkpost_queue_length", "gauge",
             "Complete requests waiting for a worker.",
             [&](size_t front) { return gauges.fronts[front].queue_length; });
    // Unlike its neighbours, this value comes from the object's own counter; gauges only decide
    // whether the front is shown.
    PerFront(&out, gauges, "larkpost_queue_full_total", "counter",
             "Requests refused with 503 because every worker was busy and the queue full.",
             [&](size_t front) { return m_queueFull[front].load(std::memory_order_relaxed); });
    Header(&out, "larkpost_shared_state_error_total", "counter",
           "Calls to the shared state (shared-state) that failed and fell back as "
           "shared-state-down says.");
    Line(&out, "larkpost_shared_state_error_total", {},
         m_sharedStateErrors.load(std::memory_order_relaxed));
    PerFront(&out, gauges, "larkpost_connections_open", "gauge",
             "Client connections open now (the front server's, for FastCGI).",
             [&](size_t front) { return gauges.fronts[front].connections_open; });

    if (gauges.spool.served) {
        const SpoolGauges& spool = gauges.spool;
        Header(&out, "larkpost_spool_messages", "gauge",
               "Messages in the spool by state: queued for delivery, or failed for good.");
        Line(&out, "larkpost_spool_messages", "state=\"queued\"", spool.queued);
        Line(&out, "larkpost_spool_messages", "state=\"failed\"", spool.failed);
        Header(&out, "larkpost_spool_oldest_message_age_seconds", "gauge",
               "Age of the oldest message in the spool, 0 when it is empty.");
        char age[96];
        // Milliseconds need three padded digits: 61005 ms prints as 61.005.
        std::snprintf(age, sizeof age,
                      "larkpost_spool_oldest_message_age_seconds %" PRIu64 ".%03" PRIu64 "\n",
                      spool.oldest_age_ms / 1000, spool.oldest_age_ms % 1000);
        out += age;
        Header(&out, "larkpost_spool_delivery_attempts_total", "counter",
               "Delivery attempts at spooled messages by outcome: delivered, deferred (a 4xx "
               "or no connection, tried again), failed (a 5xx, or its lifetime ended).");
        Line(&out, "larkpost_spool_delivery_attempts_total", "outcome=\"delivered\"",
             spool.delivered_attempts);
        Line(&out, "larkpost_spool_delivery_attempts_total", "outcome=\"deferred\"",
             spool.deferred_attempts);
        Line(&out, "larkpost_spool_delivery_attempts_total", "outcome=\"failed\"",
             spool.failed_attempts);
        Header(&out, "larkpost_submissions_stored", "gauge",
               "Submissions kept in the spool's database (keep-submissions), spam among them.");
        Line(&out, "larkpost_submissions_stored", {}, spool.stored_submissions);
        Header(&out, "larkpost_auto_replies_total", "counter",
               "Auto-replies of the operator's forms by outcome: sent (committed to the spool), "
               "suppressed (one went to the address within auto-reply-interval), no_address "
               "(none a reply may go to), failed (the ledger or the spool refused).");
        Line(&out, "larkpost_auto_replies_total", "outcome=\"sent\"", spool.auto_replies_sent);
        Line(&out, "larkpost_auto_replies_total", "outcome=\"suppressed\"",
             spool.auto_replies_suppressed);
        Line(&out, "larkpost_auto_replies_total", "outcome=\"no_address\"",
             spool.auto_replies_no_address);
        Line(&out, "larkpost_auto_replies_total", "outcome=\"failed\"", spool.auto_replies_failed);
        Header(&out, "larkpost_webhooks_queued", "gauge",
               "Webhooks of submissions waiting for delivery.");
        Line(&out, "larkpost_webhooks_queued", {}, spool.webhooks_queued);
        Header(&out, "larkpost_webhook_attempts_total", "counter",
               "Webhook attempts by outcome: delivered (2xx), retried (another answer, or "
               "none), failed (its lifetime ended, or the form has it no more), disabled (410).");
        // Paired by index with spool.webhook_attempts, so a new outcome needs the array, this list
        // and the loop bound changed together.
        constexpr const char* kWebhookOutcomes[] = {"delivered", "retried", "failed", "disabled"};
        for (size_t i = 0; i < 4; ++i) {
            Line(&out, "larkpost_webhook_attempts_total",
                 "outcome=\"" + std::string(kWebhookOutcomes[i]) + "\"", spool.webhook_attempts[i]);
        }
    }

    Header(&out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    Line(&out, "process_resident_memory_bytes", {}, gauges.resident_bytes);
    Header(&out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    Line(&out, "process_virtual_memory_bytes", {}, gauges.virtual_bytes);
    return out;
}

}  // namespace larkpost
