// The operator's commands on the stored submissions, reached through the
// module's LarkpostQueue as "submissions ...": export one form's as CSV or
// JSON Lines, list them, show one whole, delete one or those before a time.
#include <string>
#include <string_view>
#include <vector>

#include "gateway/command_words.h"
#include "gateway/form_mail_extension.h"
#include "gateway/policy/bot_check_settings.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/spool/spool_delivery.h"
#include "gateway/submissions/submission_export.h"
#include "gateway/submissions/submission_time.h"
#include "platform/last_error.h"

namespace {

// Also the reply to a known command with a bad option or value, not just to an unknown one.
constexpr const char* kUsage =
    "unknown command: submissions export --form NAME [--since T] [--format csv|jsonl], "
    "list [--form NAME], show ID, delete ID|--before T (T: 2027-01-02T00:00:00Z, 2027-01-02, "
    "or a duration ago such as 7d)\n";
constexpr int64_t kMaxAgoMs = int64_t{36500} * 86400 * 1000;  // "ago" up to a century

// An instant as the operator writes it: RFC 3339, a date (its midnight in
// UTC), or a duration before `nowMs`.
bool ParseInstant(std::string_view text, int64_t nowMs, int64_t* ms) {
    // The two forms can't be confused: an instant must start with four digits and a '-'. "7d"
    // fails there and is read as a duration, giving `nowMs` less 604800000 ms.
    if (larkpost::ParseSubmissionInstant(text, ms)) {
        return true;
    }
    int64_t ago = 0;
    if (larkpost::ParseDuration(text, 1, kMaxAgoMs, &ago)) {
        *ms = nowMs - ago;
        return true;
    }
    return false;
}

// True for "sub_" and 32 lower-case hex digits, 36 characters in all; upper-case digits are
// refused. It checks the shape only, not whether such a row exists.
bool IsSubmissionId(std::string_view text) {
    constexpr std::string_view kPrefix = "sub_";
    if (text.size() != kPrefix.size() + 32 || text.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    return text.find_first_not_of("0123456789abcdef", kPrefix.size()) == std::string_view::npos;
}

}  // namespace

// Picks the branch by the first word and, for show and delete, by the exact number of words, so a
// surplus word ends at the usage text. Each path leaves its text in *reply and returns 0 or a
// Windows error code: not ready without a store, busy when the database fails, not found for an id
// with no row.
DWORD CFormMailExtension::SubmissionsCommand(std::string_view command, std::string* reply) {
    // Held until the command ends: `store` is a bare pointer into the snapshot, which keeps it
    // alive if the live policy is replaced meanwhile.
    const std::shared_ptr<const larkpost::PolicySnapshot> snapshot = Live.Current();
    larkpost::SubmissionStore* store = snapshot->submissions.get();
    if (store == nullptr) {
        *reply = "no stored submissions: the policy sets no spool\n";
        return ERROR_NOT_READY;
    }
    const std::vector<std::string_view> words = larkpost::CommandWords(command);
    // words[0] is read below, so an empty command must leave here.
    if (words.empty()) {
        *reply = kUsage;
        return ERROR_INVALID_PARAMETER;
    }
    const int64_t now = larkpost::SpoolNowMs();
    std::string reason;
    // Captures `reason` by reference, so it reports what the failing store call wrote, not the
    // empty text it holds now.
    const auto failed = [&] {
        *reply = "the stored submissions can't be read: " + larkpost::OneLine(reason) + "\n";
        return static_cast<DWORD>(ERROR_BUSY);
    };
    if (words[0] == "export" || words[0] == "list") {
        const bool exporting = words[0] == "export";
        larkpost::SubmissionQuery query;
        std::string_view format = "csv";
        // Options come in name and value pairs, hence the step of two; `hasValue` guards each read
        // of words[i + 1]. The --since branch is empty because ParseInstant has already stored the
        // time in the query. --since and --format count only for export; after list they get the
        // usage text. A repeated option's last value wins.
        for (size_t i = 1; i < words.size(); i += 2) {
            const std::string_view option = words[i];
            const bool hasValue = i + 1 < words.size();
            if (option == "--form" && hasValue && larkpost::IsFormName(words[i + 1])) {
                query.form = std::string(words[i + 1]);
            } else if (exporting && option == "--since" && hasValue &&
                       ParseInstant(words[i + 1], now, &query.sinceMs)) {
            } else if (exporting && option == "--format" && hasValue &&
                       (words[i + 1] == "csv" || words[i + 1] == "jsonl")) {
                format = words[i + 1];
            } else {
                *reply = kUsage;
                return ERROR_INVALID_PARAMETER;
            }
        }
        // Only export insists on a form; list without one covers the rows of every form.
        if (exporting && query.form.empty()) {
            *reply = "submissions export needs --form NAME\n";
            return ERROR_INVALID_PARAMETER;
        }
        if (exporting) {
            // Row by row, none held: the CSV's columns in a first pass.
            std::string out;
            bool read = false;
            if (format == "csv") {
                // The header needs the columns of all rows, and a later row may bring a field the
                // earlier ones lack. So the rows are read twice: once to gather columns, once to
                // write them.
                larkpost::CsvExport csv;
                read = store->ForEach(
                    query, [&csv](const larkpost::StoredSubmission& row) { csv.AddColumns(row); },
                    &reason);
                // A failed first pass skips the second and reaches the shared check below with
                // `reason` set.
                if (read) {
                    csv.AppendHeader(&out);
                    read = store->ForEach(
                        query,
                        [&csv, &out](const larkpost::StoredSubmission& row) {
                            csv.AppendRowOf(row, &out);
                        },
                        &reason);
                }
            } else {
                // One pass is enough here, as each JSON object names its own fields and there is
                // no header.
                read = store->ForEach(
                    query,
                    [&out](const larkpost::StoredSubmission& row) {
                        out += larkpost::SubmissionJson(row);
                        out += '\n';
                    },
                    &reason);
            }
            // Rows read before a failure stay in `out` and are dropped with it, so the operator
            // gets the error alone, never a cut-off export that looks whole.
            if (!read) {
                return failed();
            }
            *reply = std::move(out);
            return 0;
        }
        // `withContent` stays false in the query: the listing shows only how many files a row has,
        // so their bytes aren't loaded.
        std::vector<larkpost::StoredSubmission> rows;
        if (!store->List(query, &rows, &reason)) {
            return failed();
        }
        // One line a row, oldest first as List returns them. A row stored without the client's
        // address shows client=-.
        for (const larkpost::StoredSubmission& row : rows) {
            *reply += row.id + " time=" + larkpost::SubmissionTimeUtc(row.timeMs) +
                      " form=" + larkpost::OneLine(row.form) +
                      " client=" + (row.hasClient ? larkpost::OneLine(row.client) : "-") +
                      " bot-check=" + larkpost::OneLine(row.botCheck) +
                      " flag=" + larkpost::SubmissionFlagName(row.flag) +
                      " fields=" + std::to_string(row.fields.size()) +
                      " files=" + std::to_string(row.files.size()) + "\n";
        }
        return 0;
    }
    if (words.size() == 2 && words[0] == "show") {
        larkpost::StoredSubmission row;
        // A malformed id never reaches the store. `reason` is then still empty, so it gets the
        // same reply as a well-formed id with no row.
        if (!IsSubmissionId(words[1]) || !store->Get(std::string(words[1]), &row, &reason)) {
            // Get returns false both for a missing row and for a database failure; only the second
            // sets `reason`.
            if (!reason.empty()) {
                return failed();
            }
            *reply = "no submission " + larkpost::OneLine(words[1]) + " is stored\n";
            return ERROR_NOT_FOUND;
        }
        *reply = larkpost::SubmissionJson(row, 2) + "\n";
        return 0;
    }
    if (words.size() == 3 && words[0] == "delete" && words[1] == "--before") {
        int64_t before = 0;
        if (!ParseInstant(words[2], now, &before)) {
            *reply = kUsage;
            return ERROR_INVALID_PARAMETER;
        }
        const int64_t deleted = store->DeleteBefore(before, &reason);
        // -1 alone means failure. 0 is a success, answered with "0 submission(s) deleted".
        if (deleted < 0) {
            return failed();
        }
        *reply = std::to_string(deleted) + " submission(s) deleted\n";
        return 0;
    }
    if (words.size() == 2 && words[0] == "delete") {
        // Same rule as for show: false with `reason` empty means there was no such row.
        if (!IsSubmissionId(words[1]) || !store->Delete(std::string(words[1]), &reason)) {
            if (!reason.empty()) {
                return failed();
            }
            *reply = "no submission " + larkpost::OneLine(words[1]) + " is stored\n";
            return ERROR_NOT_FOUND;
        }
        *reply = "submission " + std::string(words[1]) + " deleted\n";
        return 0;
    }
    *reply = kUsage;
    return ERROR_INVALID_PARAMETER;
}
