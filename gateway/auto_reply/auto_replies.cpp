// Reading a policy's auto-reply templates and carrying the ledger over a reload.
#include "gateway/auto_reply/auto_replies.h"

namespace larkpost {

// Loads a text template for each form whose auto-reply is on, then attaches the ledger that the
// forms share. Both steps fill a private object that is handed over only at the end, so a failed
// build leaves the caller with null and the line and reason to report. TemplateFor then reads a
// map that no longer changes, and so takes no lock.
static_assert(kMaxAutoReplyIntervalMs <= kMaxAutoReplyKeptMs,
              "the ledger would forget a reply within its interval");

bool AutoReplies::Build(const OperatorPolicy& policy, const AutoReplies* previous,
                        std::shared_ptr<const AutoReplies>* built, int* line, std::string* reason) {
    built->reset();
    auto replies = std::make_shared<AutoReplies>();
    for (const FormDefinition& form : policy.DefinedForms().All()) {
        const AutoReplySettings& settings = form.autoReply;
        if (!settings.IsOn()) {
            continue;
        }
        int templateLine = 0;
        std::string why;
        std::shared_ptr<const MailTemplate> text =
            MailTemplate::Load(settings.TemplatePath(), TemplateKind::Text, &templateLine, &why);
        if (text == nullptr) {
            *line = settings.TemplateLine();
            *reason = "auto-reply-template " + settings.TemplatePath() +
                      (templateLine > 0 ? ", line " + std::to_string(templateLine) : "") + ": " +
                      why;
            return false;
        }
        replies->m_templates.emplace(form.name, std::move(text));
    }
    if (replies->m_templates.empty()) {
        return true;
    }
    // The policy refuses an auto-reply without spool.
    const SpoolSettings& spool = policy.Spool();
    // Sharing the ledger object keeps one connection and mutex for the old and new snapshots while
    // both are in use. A previous snapshot made by Build has a ledger, since one without templates
    // is never handed out. A changed path opens another database, whose own rows then decide.
    if (previous != nullptr && previous->m_ledger->Path() == spool.Path()) {
        replies->m_ledger = previous->m_ledger;
    } else {
        std::string why;
        replies->m_ledger = AutoReplyLedger::Open(spool.Path(), &why);
        if (replies->m_ledger == nullptr) {
            *line = spool.PathLine();
            *reason = "spool " + spool.Path() + ": " + why;
            return false;
        }
    }
    *built = std::move(replies);
    return true;
}

const MailTemplate* AutoReplies::TemplateFor(const std::string& form) const {
    const auto found = m_templates.find(form);
    return found != m_templates.end() ? found->second.get() : nullptr;
}

}  // namespace larkpost
