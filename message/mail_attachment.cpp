#include "message/mail_attachment.h"

#include <limits>

#include "platform/last_error.h"

namespace larkpost {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeBase64Lines(const void* data, size_t size) {
    Base64LineEncoder encoder;
    encoder.Append(data, size);
    return encoder.Finish();
}

void Base64LineEncoder::Put(char ch) {
    m_out += ch;
    if (++m_lineUsed == kBase64LineLength) {
        m_out += "\r\n";
        m_lineUsed = 0;
    }
}

size_t Base64LineEncoder::FinishedLength(size_t rawBytes) const {
    const size_t characters = (m_heldCount + rawBytes + 2) / 3 * 4;  // the last group padded
    const size_t lines = (m_lineUsed + characters + kBase64LineLength - 1) / kBase64LineLength;
    return m_out.size() + characters + lines * 2;
}

void Base64LineEncoder::Reserve(size_t rawBytes) {
    m_out.reserve(FinishedLength(rawBytes));
}

void Base64LineEncoder::Append(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_rawBytes += size;
    m_out.reserve(FinishedLength(size));  // the last group and line end too: Finish adds no copy
    for (size_t i = 0; i < size; ++i) {
        m_held[m_heldCount++] = bytes[i];
        if (m_heldCount < 3) {
            continue;
        }
        const unsigned group = (m_held[0] << 16) | (m_held[1] << 8) | m_held[2];
        Put(kAlphabet[(group >> 18) & 63]);
        Put(kAlphabet[(group >> 12) & 63]);
        Put(kAlphabet[(group >> 6) & 63]);
        Put(kAlphabet[group & 63]);
        m_heldCount = 0;
    }
}

std::string Base64LineEncoder::Finish() {
    if (m_heldCount > 0) {
        const unsigned group = (m_held[0] << 16) | (m_heldCount == 2 ? m_held[1] << 8 : 0);
        Put(kAlphabet[(group >> 18) & 63]);
        Put(kAlphabet[(group >> 12) & 63]);
        Put(m_heldCount == 2 ? kAlphabet[(group >> 6) & 63] : '=');
        Put('=');
    }
    if (m_lineUsed > 0) {
        m_out += "\r\n";
    }
    if (m_out.capacity() / 2 > m_out.size()) {
        m_out.shrink_to_fit();  // a small file in the room reserved for a large body
    }
    std::string out = std::move(m_out);
    *this = Base64LineEncoder();
    return out;
}

std::unique_ptr<CMailAttachment> CreateAttachment(const CString& title, const CString& fileName,
                                                  const void* data, size_t size) {
    // Four characters per three bytes plus line ends must fit the signed count.
    constexpr size_t kMaxRawBytes = static_cast<size_t>(std::numeric_limits<LONG>::max()) / 4 * 2;
    if (size > kMaxRawBytes) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return AdoptEncodedAttachment(title, fileName, CString(), EncodeBase64Lines(data, size));
}

std::unique_ptr<CMailAttachment> AdoptEncodedAttachment(const CString& title,
                                                        const CString& fileName,
                                                        const CString& contentType,
                                                        std::string encoded) {
    // Checked before the cast to LONG below, which could not hold a larger size.
    if (encoded.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto record = std::make_unique<CMailAttachment>();
    record->Title = title;
    record->FileName = fileName;
    record->ContentType = contentType;
    record->m_ownedData = std::move(encoded);
    // Taken only after the move: a short string keeps its bytes inside the string object, so an
    // earlier pointer could dangle.
    record->EncodedData = reinterpret_cast<const BYTE*>(record->m_ownedData.data());
    record->EncodedSize = static_cast<LONG>(record->m_ownedData.size());
    return record;
}

}  // namespace larkpost
