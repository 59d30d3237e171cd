// Matching a form's mail server and recipients against the policy: pure
// reads of the immutable value, so any number of request threads at once.
#include "gateway/policy/address_shapes.h"
#include "gateway/policy/operator_policy.h"

namespace larkpost {

bool OperatorPolicy::IsEmpty() const {
    return m_servers.empty() && m_addresses.empty() && m_domains.empty() && m_relay.IsEmpty() &&
           m_maxRecipients == 0 && m_heloName.empty() && m_origins.empty() &&
           !m_allowMissingOrigin && !m_clientRate.IsSet() && !m_totalRate.IsSet() &&
           m_proxies.empty() && m_forms.IsEmpty() && m_definitions.IsEmpty() &&
           m_pageRecipients == PageRecipients::kUnset;
}

bool OperatorPolicy::ListsAnyOrigin() const {
    if (!m_origins.empty()) {
        return true;
    }
    for (const FormDefinition& form : m_definitions.All()) {
        if (!form.origins.empty()) {
            return true;
        }
    }
    return false;
}

bool OperatorPolicy::AllowsServer(std::string_view server) const {
    if (m_servers.empty()) {
        return true;
    }
    for (const std::string& allowed : m_servers) {
        if (IsSameServer(server, allowed)) {
            return true;
        }
    }
    return false;
}

bool OperatorPolicy::AllowsRecipient(std::string_view address) const {
    if (m_addresses.empty() && m_domains.empty()) {
        return true;
    }
    std::string_view local;
    std::string_view domain;
    if (!SplitAddress(address, &local, &domain)) {
        return false;
    }
    for (const std::string& allowed : m_domains) {
        if (EqualNoCase(domain, allowed)) {
            return true;
        }
    }
    for (const Address& allowed : m_addresses) {
        // A receiving server may tell local parts apart by case: exact.
        if (local == allowed.local && EqualNoCase(domain, allowed.domain)) {
            return true;
        }
    }
    return false;
}

}  // namespace larkpost
