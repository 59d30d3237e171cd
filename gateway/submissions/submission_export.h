// The stored submissions as an operator takes them away: CSV for
// spreadsheet programs (RFC 4180: every cell quoted, quotes doubled, rows
// ended by CR LF, UTF-8 with a byte-order mark), every cell a spreadsheet
// could run as a formula made text by a leading "'" (CWE-1236); and JSON
// Lines, one object a submission, the values as they are. Pure functions,
// any thread; a CsvExport is one export's, on one thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/submissions/submission_store.h"

namespace larkpost {

constexpr std::string_view kCsvByteOrderMark = "\xEF\xBB\xBF";

// Whether a spreadsheet could take `value` for a formula: its first
// character after any blanks (spaces) is "=", "+", "-", "@", a tab or a CR.
// A value beginning with "'" counts too, so that the mark the export adds
// can always be taken off again.
bool NeedsFormulaGuard(std::string_view value);

// One CSV cell: `value` quoted, its quotes doubled, with "'" before it when
// NeedsFormulaGuard; the text otherwise exact.
std::string CsvCell(std::string_view value);

// The header row and one row a submission: id, time (RFC 3339, UTC), form,
// client ("" when not kept), bot_check, flag, then one column a field name
// in the order the names first appear across `rows` (a name a row sends
// twice: its values joined by ", "; a name it lacks: ""). The byte-order
// mark first.
std::string ExportCsv(const std::vector<StoredSubmission>& rows);

// ExportCsv a row at a time, for rows read in two passes rather than held:
// AddColumns for every row first, then AppendHeader, then AppendRowOf for
// every row in the same order.
class CsvExport {
  public:
    void AddColumns(const StoredSubmission& row);
    void AppendHeader(std::string* out) const;
    void AppendRowOf(const StoredSubmission& row, std::string* out);

  private:
    std::vector<std::string> m_names;                     // the field columns, in order
    std::map<std::string, size_t, std::less<>> m_column;  // a name to its place in m_names
    std::vector<std::string> m_cells;                     // one row's, reused
};

// One JSON object a line (LF), the line of each row as SubmissionJson.
std::string ExportJsonLines(const std::vector<StoredSubmission>& rows);

// A submission as one JSON object: id, time, time_ms, form, client (null
// when not kept), bot_check, flag, fields (an array of {name, value} in
// order), files ({name, type, bytes, kept}, with content_base64 when its
// bytes were read). Bytes that are no UTF-8 become U+FFFD. With `indent`
// >= 0, on several lines.
std::string SubmissionJson(const StoredSubmission& row, int indent = -1);

}  // namespace larkpost
