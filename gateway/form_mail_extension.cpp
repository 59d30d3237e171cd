#include "gateway/form_mail_extension.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/page_store.h"
#include "gateway/resource_ids.h"
#include "gateway/send_guard.h"
#include "platform/last_error.h"
#include "platform/resources.h"

namespace {

// The description is loaded through a buffer of this many characters.
constexpr int kDescriptionBufferChars = 256;
static_assert(kDescriptionBufferChars <= static_cast<int>(HSE_MAX_EXT_DLL_NAME_LEN));

using larkpost::DefaultParseCommand;
using larkpost::ParseCommand;

constexpr larkpost::ParseMapEntry kCommandTable[] = {
    ParseCommand<&CFormMailExtension::Default, ITS_EMPTY>("Default"),
    DefaultParseCommand("Default"),
    // The body arrives still URL-encoded: it is decoded on its way to the
    // mail server, so a large one never exists decoded in memory.
    ParseCommand<&CFormMailExtension::Send, ITS_PSTR, ITS_PSTR, ITS_PSTR, ITS_PSTR, ITS_PSTR,
                 ITS_PSTR, ITS_PSTR_ENCODED, ITS_PSTR, ITS_PSTR>(
        "Send", "server to cc bcc from subject body subjectprefix okpage"),
    larkpost::ParseBodyCommand<&CFormMailExtension::SendForm>("SendForm"),
};
static_assert(larkpost::IsWellFormedParseMap(kCommandTable));

}  // namespace

CFormMailExtension::CFormMailExtension() : CHttpServer('&') {}

// The kept sessions end with QUIT here, when the module unloads.
CFormMailExtension::~CFormMailExtension() = default;

CString CFormMailExtension::GetTitle() const {
    return Description;
}

BOOL CFormMailExtension::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
    CHttpServer::GetExtensionVersion(pVer);
    char description[kDescriptionBufferChars];
    LoadString(AfxGetResourceHandle(), IDS_EXTENSION_DESCRIPTION, description,
               kDescriptionBufferChars);
    std::memcpy(pVer->lpszExtensionDesc, description, std::strlen(description) + 1);
    Description = description;

    const char* policyPath = std::getenv(larkpost::kPolicyVariable);
    if (policyPath == nullptr || *policyPath == '\0') {
        return TRUE;
    }
    larkpost::PolicyError error;
    const bool loaded = larkpost::LoadOperatorPolicy(policyPath, &Policy, &error);
    // The trusted certificates are read now, so that a bad file stops the
    // start-up rather than every Send.
    const larkpost::RelaySettings& relay = Policy.Relay();
    if (loaded && relay.Tls() != larkpost::RelayTls::None) {
        std::string reason;
        Trust = larkpost::TlsClientContext::Create(relay.CaFile(), &reason);
        if (Trust == nullptr) {
            error.line = relay.CaFileLine();
            error.reason = (relay.CaFile().empty() ? std::string("the system's trusted CAs")
                                                   : "tls-ca-file " + relay.CaFile()) +
                           ": cannot load them: " + reason;
        }
    }
    if (!loaded || (relay.Tls() != larkpost::RelayTls::None && Trust == nullptr)) {
        const std::string message =
            "larkpost: " + larkpost::DescribePolicyError(policyPath, error) + "\n";
        std::fputs(message.c_str(), stderr);
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (const char* served = std::getenv(HSE_LARKPOST_BEYOND_LOOPBACK_VARIABLE)) {
        const std::string warning = larkpost::DescribeOpenRecipients(Policy, policyPath, served);
        if (!warning.empty()) {
            std::fputs(("larkpost: " + warning + "\n").c_str(), stderr);
        }
    }
    RateLimiter = larkpost::MakeSendRateLimiter(Policy);
    const larkpost::KeptSessions& kept = Policy.SessionKeeping();
    if (kept.sessions > 0) {
        Sessions = std::make_unique<larkpost::SessionPool>(
            larkpost::SessionLimits{static_cast<size_t>(kept.sessions),
                                    static_cast<DWORD>(kept.idleSeconds) * 1000, kept.maxMails});
    }
    return TRUE;
}

larkpost::ParseMap CFormMailExtension::GetParseMap() const {
    return kCommandTable;
}

void CFormMailExtension::Default(CHttpServerContext* pCtxt) {
    *pCtxt << LoadHtmlPage(IDR_HTML_DEFAULT);
}
