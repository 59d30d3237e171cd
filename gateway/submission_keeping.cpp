// A defined form's submission into the stored submissions.
#include "gateway/submission_keeping.h"

#include <cstdio>
#include <memory>

#include "gateway/submissions/base64.h"

namespace larkpost {

// Turns a submission and its decoded files into a StoredSubmission and gets it into the database
// in one of two ways. The vector from KeptFileBytes is the fileBytes argument of both.
// KeptSubmissionWrite returns a callback that inserts into a database handed to it later, while
// KeepSubmission inserts through the store at once. Both build the row with KeptRow, so the form's
// settings decide there what is kept.
std::vector<std::string> KeptFileBytes(const FormDefinition& form,
                                       const std::vector<FormFile>& files) {
    std::vector<std::string> bytes;
    if (!form.kept.Keeps() || !form.kept.KeepsAttachments()) {
        return bytes;
    }
    for (const FormFile& file : files) {
        std::string decoded;
        if (!DecodeBase64(file.encoded, &decoded)) {
            decoded.clear();  // cannot happen: the reader encoded it
        }
        // One entry for each file, even an empty one: KeptRow pairs bytes with files by index and
        // keeps no content at all when the counts differ.
        bytes.push_back(std::move(decoded));
    }
    return bytes;
}

namespace {

// The row `form` keeps of `submission` flagged `flag`; false when it keeps none.
bool KeptRow(const FormDefinition& form, const Submission& submission, SubmissionFlag flag,
             const std::vector<std::string>& fileBytes, StoredSubmission* row) {
    const SubmissionSettings& kept = form.kept;
    // A mailed submission needs only Keeps; a refused or honeypot one needs KeepsSpam as well.
    if (!kept.Keeps() || (flag != SubmissionFlag::Mailed && !kept.KeepsSpam())) {
        return false;
    }
    row->id = submission.id;
    row->form = submission.form;
    row->timeMs = submission.timeMs;
    // Counted from the submission's own time, not from when the row is written.
    row->expiresMs = submission.timeMs + kept.KeepMs();
    row->hasClient = kept.KeepsClientAddress();
    if (row->hasClient) {
        row->client = submission.client;
    }
    row->botCheck = submission.botCheck;
    row->flag = flag;
    for (const FormField& field : submission.fields) {
        row->fields.push_back({field.name, field.value});
    }
    // On a count mismatch the files are still listed, but with kept false and no content.
    const bool withBytes = kept.KeepsAttachments() && fileBytes.size() == submission.files.size();
    for (size_t i = 0; i < submission.files.size(); ++i) {
        const SubmittedFile& file = submission.files[i];
        StoredFile stored{file.name, file.contentType, file.bytes, withBytes, {}};
        if (withBytes) {
            stored.content = fileBytes[i];
        }
        row->files.push_back(std::move(stored));
    }
    return true;
}

}  // namespace

std::function<bool(SpoolDatabase&, std::string*)> KeptSubmissionWrite(
    const FormDefinition& form, const Submission& submission,
    const std::vector<std::string>& fileBytes) {
    // Shared, because the callback outlives this call's arguments and std::function needs a
    // copyable target; its copies use one row.
    auto row = std::make_shared<StoredSubmission>();
    if (!KeptRow(form, submission, SubmissionFlag::Mailed, fileBytes, row.get())) {
        return nullptr;
    }
    return [row](SpoolDatabase& db, std::string* reason) {
        // InsertRows and not Insert, which would begin a transaction of its own; SQLite does not
        // nest BEGIN.
        if (SubmissionStore::InsertRows(db, *row, reason)) {
            return true;
        }
        *reason = "its stored submission: " + *reason;
        return false;
    };
}

void KeepSubmission(SubmissionStore* store, const FormDefinition& form,
                    const Submission& submission, SubmissionFlag flag,
                    const std::vector<std::string>& fileBytes) {
    StoredSubmission row;
    // The store is tested first, so without one no row is built.
    if (store == nullptr || !KeptRow(form, submission, flag, fileBytes, &row)) {
        return;
    }
    std::string reason;
    if (!store->Insert(row, &reason)) {
        const std::string line = "larkpost: submission " + submission.id + " of form " +
                                 submission.form + " not stored: " + reason + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace larkpost
