// CSV and JSON Lines of stored submissions.
#include "gateway/submissions/submission_export.h"

#include <map>
#include <nlohmann/json.hpp>

#include "gateway/submissions/base64.h"
#include "gateway/submissions/submission_time.h"

namespace larkpost {
namespace {

// Renders stored submissions as CSV or JSON. In CSV the header and the rows both pass through
// AppendRow and CsvCell, so column names taken from visitors' fields are quoted and guarded like
// values. AddColumns gives each field name its column, and AppendRowOf places values by that map.
// The JSON side builds one ordered object for each submission, and ExportJsonLines ends each with
// a line feed. These names must stay in the order of the cells AppendRowOf puts first.
constexpr std::string_view kFixedColumns[] = {"id", "time", "form", "client", "bot_check", "flag"};

void AppendRow(const std::vector<std::string>& cells, std::string* out) {
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            *out += ',';
        }
        *out += CsvCell(cells[i]);
    }
    *out += "\r\n";
}

}  // namespace

bool NeedsFormulaGuard(std::string_view value) {
    if (!value.empty() && value.front() == '\'') {
        return true;
    }
    // A value of blanks alone has no first character to test and needs no mark.
    const size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    switch (value[first]) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r':
            return true;
        default:
            return false;
    }
}

std::string CsvCell(std::string_view value) {
    std::string cell;
    // Room for the two quotes and the mark; doubled quotes may still make it grow.
    cell.reserve(value.size() + 3);
    cell += '"';
    // =1+1 becomes '=1+1 inside the quotes, and 'a becomes ''a, so taking off one mark gives back
    // the value in both cases.
    if (NeedsFormulaGuard(value)) {
        cell += '\'';
    }
    for (const char ch : value) {
        if (ch == '"') {
            cell += '"';
        }
        cell += ch;
    }
    cell += '"';
    return cell;
}

void CsvExport::AddColumns(const StoredSubmission& row) {
    for (const StoredField& field : row.fields) {
        // emplace leaves a known name alone, and the size before the push is the new name's index:
        // the names a, b, a give columns 0 and 1 and no third.
        if (m_column.emplace(field.name, m_names.size()).second) {
            m_names.push_back(field.name);
        }
    }
}

void CsvExport::AppendHeader(std::string* out) const {
    *out += kCsvByteOrderMark;
    std::vector<std::string> cells(std::begin(kFixedColumns), std::end(kFixedColumns));
    cells.insert(cells.end(), m_names.begin(), m_names.end());
    AppendRow(cells, out);
}

void CsvExport::AppendRowOf(const StoredSubmission& row, std::string* out) {
    m_cells.assign({row.id, SubmissionTimeUtc(row.timeMs), row.form,
                    row.hasClient ? row.client : std::string(), row.botCheck,
                    SubmissionFlagName(row.flag)});
    const size_t fixed = m_cells.size();
    // The assign above cut the reused vector to the fixed cells, so the cells added here are empty
    // and hold nothing of the row before.
    m_cells.resize(fixed + m_names.size());
    // Tells a field sent empty from one not sent, which the cell's text cannot: the values "" and
    // "x" give ", x".
    std::vector<bool> filled(m_names.size(), false);
    for (const StoredField& field : row.fields) {
        // at throws std::out_of_range for a name that AddColumns was never given.
        const size_t at = m_column.at(field.name);
        std::string& cell = m_cells[fixed + at];
        if (filled[at]) {
            cell += ", ";
        }
        cell += field.value;
        filled[at] = true;
    }
    AppendRow(m_cells, out);
}

std::string ExportCsv(const std::vector<StoredSubmission>& rows) {
    CsvExport csv;
    // A full pass comes first because the header must already name the columns of the last row.
    for (const StoredSubmission& row : rows) {
        csv.AddColumns(row);
    }
    std::string out;
    csv.AppendHeader(&out);
    for (const StoredSubmission& row : rows) {
        csv.AppendRowOf(row, &out);
    }
    return out;
}

std::string SubmissionJson(const StoredSubmission& row, int indent) {
    nlohmann::ordered_json object;
    object["id"] = row.id;
    object["time"] = SubmissionTimeUtc(row.timeMs);
    object["time_ms"] = row.timeMs;
    object["form"] = row.form;
    object["client"] = row.hasClient ? nlohmann::ordered_json(row.client) : nullptr;
    object["bot_check"] = row.botCheck;
    object["flag"] = SubmissionFlagName(row.flag);
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const StoredField& field : row.fields) {
        // The library reads a list of pairs that each begin with a string as an object, so one
        // object is pushed and not nested arrays.
        fields.push_back({{"name", field.name}, {"value", field.value}});
    }
    object["fields"] = std::move(fields);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const StoredFile& file : row.files) {
        nlohmann::ordered_json entry = {{"name", file.name},
                                        {"type", file.contentType},
                                        {"bytes", file.bytes},
                                        {"kept", file.kept}};
        // Rows read without content have kept true, a size above zero and empty content; they get
        // no content_base64, so they do not look like empty files. A kept file of zero bytes gets
        // an empty one.
        if (file.kept && (file.bytes == 0 || !file.content.empty())) {
            entry["content_base64"] = EncodeBase64(file.content);
        }
        files.push_back(std::move(entry));
    }
    object["files"] = std::move(files);
    // The library's default handler throws on bytes that are not UTF-8, and visitors' values may
    // hold such bytes; replace keeps the export going.
    return object.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ExportJsonLines(const std::vector<StoredSubmission>& rows) {
    std::string out;
    for (const StoredSubmission& row : rows) {
        // The default indent gives one line, and line breaks within values are escaped, so each
        // object stays on its line.
        out += SubmissionJson(row);
        out += '\n';
    }
    return out;
}

}  // namespace larkpost
