// The join of SendForm to the stored submissions: a defined form's
// submission stored as the form's keep-* settings say, mailed or flagged as
// spam. Runs on the request's thread. A mailed one commits with its mail (a
// store that fails refuses the mail); spam, never mailed, is stored on its
// own (a store that fails is logged).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gateway/form/form_reader.h"
#include "gateway/policy/form_definitions.h"
#include "gateway/submission.h"
#include "gateway/submissions/submission_store.h"

namespace larkpost {

// The bytes of each of `files`, decoded from their base64, when `form` keeps
// its submissions with their attachments; else none.
std::vector<std::string> KeptFileBytes(const FormDefinition& form,
                                       const std::vector<FormFile>& files);

// The write of a mailed `submission`'s rows that commits with its mail in
// the spool's transaction (SpooledMessage::alongside), when `form` keeps
// submissions; else null. What is kept is as KeepSubmission keeps it.
std::function<bool(SpoolDatabase&, std::string*)> KeptSubmissionWrite(
    const FormDefinition& form, const Submission& submission,
    const std::vector<std::string>& fileBytes);

// Stores `submission` in `store` (null: no spool, nothing is stored) when
// `form` keeps submissions, and, flagged as spam, only when it keeps spam
// too: its fields and files' names and sizes, the files' bytes from
// `fileBytes` (KeptFileBytes) with keep-attachments, its client unless
// keep-client-address = no; it expires keep-submissions after its time.
void KeepSubmission(SubmissionStore* store, const FormDefinition& form,
                    const Submission& submission, SubmissionFlag flag,
                    const std::vector<std::string>& fileBytes);

}  // namespace larkpost
