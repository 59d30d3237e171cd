// CSV and JSON Lines of stored submissions.
#include "gateway/submissions/submission_export.h"

#include <map>
#include <nlohmann/json.hpp>

#include "gateway/submissions/base64.h"
#include "gateway/submissions/submission_time.h"

namespace larkpost {
namespace {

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
    cell.reserve(value.size() + 3);
    cell += '"';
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

std::string ExportCsv(const std::vector<StoredSubmission>& rows) {
    std::vector<std::string> names;
    std::map<std::string, size_t> column;  // a field's name to its place among the fields
    for (const StoredSubmission& row : rows) {
        for (const StoredField& field : row.fields) {
            if (column.emplace(field.name, names.size()).second) {
                names.push_back(field.name);
            }
        }
    }
    std::string out(kCsvByteOrderMark);
    std::vector<std::string> cells(std::begin(kFixedColumns), std::end(kFixedColumns));
    cells.insert(cells.end(), names.begin(), names.end());
    AppendRow(cells, &out);
    for (const StoredSubmission& row : rows) {
        cells.assign({row.id, SubmissionTimeUtc(row.timeMs), row.form,
                      row.hasClient ? row.client : std::string(), row.botCheck,
                      SubmissionFlagName(row.flag)});
        const size_t fixed = cells.size();
        cells.resize(fixed + names.size());
        std::vector<bool> filled(names.size(), false);
        for (const StoredField& field : row.fields) {
            const size_t at = column.at(field.name);
            std::string& cell = cells[fixed + at];
            if (filled[at]) {
                cell += ", ";
            }
            cell += field.value;
            filled[at] = true;
        }
        AppendRow(cells, &out);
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
        fields.push_back({{"name", field.name}, {"value", field.value}});
    }
    object["fields"] = std::move(fields);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const StoredFile& file : row.files) {
        nlohmann::ordered_json entry = {{"name", file.name},
                                        {"type", file.contentType},
                                        {"bytes", file.bytes},
                                        {"kept", file.kept}};
        if (file.kept && (file.bytes == 0 || !file.content.empty())) {
            entry["content_base64"] = EncodeBase64(file.content);
        }
        files.push_back(std::move(entry));
    }
    object["files"] = std::move(files);
    return object.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ExportJsonLines(const std::vector<StoredSubmission>& rows) {
    std::string out;
    for (const StoredSubmission& row : rows) {
        out += SubmissionJson(row);
        out += '\n';
    }
    return out;
}

}  // namespace larkpost
