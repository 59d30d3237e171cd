/*
 * Stands between a handler and the host for one request: it forwards calls to the control block's
 * callbacks, reads the body and gathers the answer. Text written with <<, the status and the
 * header lines stay in members until SendResponse passes them on, so ReplaceWithErrorPage can
 * still discard them. A redirect the host accepted makes SendResponse send nothing. SendResponse
 * therefore belongs after all other changes to the answer.
 */
#include "platform/server_context.h"

#include <algorithm>
#include <string>

#include "platform/http_error_page.h"

namespace {

// One ReadClient call asks for at most this much, so the body grows with what
// actually arrives rather than with what cbTotalBytes announces.
constexpr DWORD kReadChunkBytes = 64 * 1024;

constexpr const char* kNoHeaderLines = "\r\n";
constexpr const char* kErrorPageHeaderLine = "Content-Type: text/html\r\n";
constexpr const char* kErrorPageHeader = "Content-Type: text/html\r\n\r\n";

// A string_view must not be built from a null pointer, so null becomes an empty view.
std::string_view OrEmpty(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
}

}  // namespace

CHttpServerContext::CHttpServerContext(EXTENSION_CONTROL_BLOCK* pECB)
    : m_pECB(pECB), m_pStream(std::make_unique<CHtmlStream>()) {}

CHttpServerContext::~CHttpServerContext() = default;

CHttpServerContext& CHttpServerContext::operator<<(const char* text) {
    *m_pStream << text;
    return *this;
}

CHttpServerContext& CHttpServerContext::operator<<(const CString& text) {
    *m_pStream << text;
    return *this;
}

BOOL CHttpServerContext::ServerSupportFunction(DWORD request, LPVOID buffer, LPDWORD size,
                                               LPDWORD dataType) {
    if (m_pECB->ServerSupportFunction == nullptr) {
        return FALSE;
    }
    const BOOL ok = m_pECB->ServerSupportFunction(m_pECB->ConnID, request, buffer, size, dataType);
    // A redirect the host refused is not remembered, so SendResponse still sends the gathered
    // answer.
    if (ok && request == HSE_REQ_SEND_URL_REDIRECT_RESP) {
        m_redirected = TRUE;
    }
    return ok;
}

BOOL CHttpServerContext::WriteClient(LPVOID buffer, LPDWORD bytes, DWORD reserved) {
    if (m_pECB->WriteClient == nullptr) {
        return FALSE;
    }
    return m_pECB->WriteClient(m_pECB->ConnID, buffer, bytes, reserved);
}

BOOL CHttpServerContext::ReadClient(LPVOID buffer, LPDWORD size) {
    if (m_pECB->ReadClient == nullptr) {
        return FALSE;
    }
    return m_pECB->ReadClient(m_pECB->ConnID, buffer, size);
}

BOOL CHttpServerContext::GetServerVariable(LPSTR name, LPVOID buffer, LPDWORD size) {
    if (m_pECB->GetServerVariable == nullptr) {
        return FALSE;
    }
    return m_pECB->GetServerVariable(m_pECB->ConnID, name, buffer, size);
}

void CHttpServerContext::SetStatusCode(DWORD status) {
    m_dwStatusCode = status;
}

void CHttpServerContext::AddHeader(const CString& line) {
    m_headerLines += line;
    m_headerLines += "\r\n";
}

void CHttpServerContext::SetContentType(const CString& type) {
    m_contentType = type;
}

BOOL CHttpServerContext::ReadRequestBody(CString& storage, std::string_view& body) {
    const DWORD total = m_pECB->cbTotalBytes;
    // A null lpbData counts as nothing arrived, and surplus bytes beyond cbTotalBytes are ignored.
    // A request without a body has 0 of 0 and takes the early return.
    const DWORD arrived = m_pECB->lpbData != nullptr ? std::min(m_pECB->cbAvailable, total) : 0;
    if (arrived == total) {
        body = std::string_view(reinterpret_cast<const char*>(m_pECB->lpbData), arrived);
        return TRUE;
    }
    std::string text;
    if (arrived > 0) {
        text.assign(reinterpret_cast<const char*>(m_pECB->lpbData), arrived);
    }
    BOOL complete = TRUE;
    while (text.size() < total) {
        // With 150000 bytes announced and 50000 arrived, the calls ask for 65536 and then 34464
        // bytes, if each is filled.
        const DWORD wanted =
            std::min<DWORD>(total - static_cast<DWORD>(text.size()), kReadChunkBytes);
        const size_t oldSize = text.size();
        text.resize(oldSize + wanted);
        DWORD got = wanted;
        // A read of zero bytes ends the loop too, as it would otherwise never finish. Cutting back
        // to oldSize keeps the unfilled space out of the partial body.
        if (!ReadClient(text.data() + oldSize, &got) || got == 0) {
            text.resize(oldSize);
            complete = FALSE;
            break;
        }
        // The host may deliver less than was asked; the unfilled tail is dropped and the next
        // round asks for the rest.
        text.resize(oldSize + std::min(got, wanted));
    }
    storage = CString(std::move(text));
    // The view points into `storage`, so the caller must keep that alive and unchanged while using
    // `body`.
    body = storage.View();
    return complete;
}

void CHttpServerContext::ReplaceWithErrorPage(DWORD status) {
    std::string_view echoed;
    if (status == larkpost::kHttpBadRequest) {
        echoed = OrEmpty(m_pECB->lpszQueryString);
        if (echoed.empty()) {
            echoed = OrEmpty(m_pECB->lpszPathInfo);
        }
    } else if (status == larkpost::kHttpNotImplemented) {
        echoed = OrEmpty(m_pECB->lpszQueryString);
    } else {
        // Any status other than 400 and 501 becomes 500 and repeats nothing of the request; 404,
        // for example, is answered as 500.
        status = larkpost::kHttpServerError;
    }
    m_pStream->Reset();
    *m_pStream << larkpost::ErrorPageText(status, echoed);
    m_dwStatusCode = status;
    // Clearing the handler's header lines and type lets SendResponse fall back to the text/html
    // header that suits the error page.
    m_headerLines = CString();
    m_contentType = CString();
}

BOOL CHttpServerContext::SendResponse() {
    if (m_redirected) {
        return TRUE;
    }
    m_pECB->dwHttpStatusCode = m_dwStatusCode;
    CString status = larkpost::StatusLine(m_dwStatusCode);
    DWORD statusLength = static_cast<DWORD>(status.GetLength());
    // The default block when the handler added nothing: just the closing empty line for 200, the
    // text/html type for any other status.
    CString header = m_dwStatusCode == larkpost::kHttpOk ? kNoHeaderLines : kErrorPageHeader;
    // A type set by the handler replaces the default at any status: "application/json" with
    // "Retry-After: 60" added gives those two lines and then the empty line.
    if (!m_contentType.IsEmpty()) {
        header = "Content-Type: ";
        header += m_contentType;
        header += "\r\n";
        header += m_headerLines;
        header += kNoHeaderLines;
    } else if (!m_headerLines.IsEmpty()) {
        // The added lines go before the block's closing empty line.
        CString lines;
        if (m_dwStatusCode != larkpost::kHttpOk) {
            lines = kErrorPageHeaderLine;
        }
        lines += m_headerLines;
        lines += kNoHeaderLines;
        header = lines;
    }
    // The header block travels in the data type argument, hence the cast; the status line goes in
    // the buffer argument.
    if (!ServerSupportFunction(HSE_REQ_SEND_RESPONSE_HEADER, status.GetBuffer(0), &statusLength,
                               reinterpret_cast<LPDWORD>(header.GetBuffer(0)))) {
        return FALSE;
    }
    const std::string_view body = m_pStream->View();
    size_t sent = 0;
    while (sent < body.size()) {
        DWORD bytes = static_cast<DWORD>(body.size() - sent);
        // `bytes` goes in as the amount offered and comes back as the amount taken, so a partial
        // write resumes from `sent`. Zero taken counts as a refusal, or the loop could spin
        // forever.
        if (!WriteClient(const_cast<char*>(body.data() + sent), &bytes, HSE_IO_SYNC) ||
            bytes == 0) {
            return FALSE;
        }
        // The cap keeps `sent` within the body even if the host reports more than it was offered.
        sent += std::min<size_t>(bytes, body.size() - sent);
    }
    return TRUE;
}
