// The auto-replies of one policy snapshot: the ledger in the spool's
// database and each form's text template, read when the snapshot is built
// (at start-up and on a reload). Immutable once built; the ledger guards
// itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "gateway/auto_reply/auto_reply_ledger.h"
#include "gateway/mail_template/mail_template.h"
#include "gateway/policy/operator_policy.h"

namespace larkpost {

class AutoReplies {
  public:
    // Null when no form of `policy` has an auto-reply (`*built` then null
    // too and true returned). Otherwise reads each form's template and
    // opens the ledger in the spool's file, or keeps `previous`'s when it
    // names the same file. False with the line of the setting at fault and
    // the reason (a template that can't be read or parsed: its file and
    // line; a ledger that can't be opened).
    static bool Build(const OperatorPolicy& policy, const AutoReplies* previous,
                      std::shared_ptr<const AutoReplies>* built, int* line, std::string* reason);

    AutoReplyLedger& Ledger() const { return *m_ledger; }
    // The form's template, or null when it has no auto-reply.
    const MailTemplate* TemplateFor(const std::string& form) const;

  private:
    std::shared_ptr<AutoReplyLedger> m_ledger;  // shared with the snapshots after it
    std::map<std::string, std::shared_ptr<const MailTemplate>> m_templates;  // by form
};

}  // namespace larkpost
