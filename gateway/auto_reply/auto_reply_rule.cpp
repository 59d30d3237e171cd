// The auto-reply's rule: who gets one, from whom, marked how.
#include "gateway/auto_reply/auto_reply_rule.h"

#include "gateway/policy/address_shapes.h"

namespace larkpost {

AutoReplyVerdict JudgeAutoReply(const AutoReplySettings& settings,
                                std::string_view visitorAddress) {
    if (!settings.IsOn()) {
        return AutoReplyVerdict::None;
    }
    std::string_view local;
    std::string_view domain;
    if (visitorAddress.empty() || !SplitAddress(visitorAddress, &local, &domain)) {
        return AutoReplyVerdict::NoAddress;
    }
    return AutoReplyVerdict::Claim;
}

std::string AutoReplyFrom(const std::string& relaySender, const std::vector<std::string>& formTo) {
    if (!relaySender.empty()) {
        return relaySender;
    }
    return formTo.empty() ? std::string() : formTo.front();
}

std::string WithAutoReplyLines(std::string_view header) {
    std::string out(header);
    // The block ends "\r\n\r\n": the lines go after the last field's CR LF.
    const size_t end = out.size() >= 2 && out.ends_with("\r\n\r\n") ? out.size() - 2 : out.size();
    out.insert(end, kAutoReplyHeaderLines);
    return out;
}

}  // namespace larkpost
