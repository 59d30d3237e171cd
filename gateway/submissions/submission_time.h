// A submission's time as text, one form wherever it is shown (the mail's
// templates, the webhooks' JSON, the stored rows an operator reads): RFC 3339
// in UTC to the second ("2027-01-02T12:50:56Z"); and the instants an
// export or a delete takes (RFC 3339 with Z or an offset, or a date meaning
// its midnight in UTC). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkpost {

// `ms` since the epoch as "2027-01-02T12:50:56Z".
std::string SubmissionTimeUtc(int64_t ms);

// "2027-01-02", "2027-01-02T00:00:00Z", "2027-01-02T01:00:00.5+01:00" (a
// lower-case t or z, and a blank in place of the T, too) to ms since the
// epoch. False for any other text or a date that does not exist.
bool ParseSubmissionInstant(std::string_view text, int64_t* ms);

}  // namespace larkpost
