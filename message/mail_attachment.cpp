#include "message/mail_attachment.h"

#include <limits>

#include "platform/last_error.h"

namespace larkpost {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeBase64Lines(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const size_t encodedChars = (size + 2) / 3 * 4;
    const size_t lines = (encodedChars + kBase64LineLength - 1) / kBase64LineLength;
    std::string out;
    out.reserve(encodedChars + 2 * lines);
    size_t lineUsed = 0;
    auto put = [&](char ch) {
        out += ch;
        if (++lineUsed == kBase64LineLength) {
            out += "\r\n";
            lineUsed = 0;
        }
    };
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        put(kAlphabet[(group >> 18) & 63]);
        put(kAlphabet[(group >> 12) & 63]);
        put(kAlphabet[(group >> 6) & 63]);
        put(kAlphabet[group & 63]);
    }
    if (const size_t rest = size - i; rest > 0) {
        const unsigned group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        put(kAlphabet[(group >> 18) & 63]);
        put(kAlphabet[(group >> 12) & 63]);
        put(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
        put('=');
    }
    if (lineUsed > 0) {
        out += "\r\n";
    }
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
    auto record = std::make_unique<CMailAttachment>();
    record->Title = title;
    record->FileName = fileName;
    record->m_ownedData = EncodeBase64Lines(data, size);
    record->EncodedData = reinterpret_cast<const BYTE*>(record->m_ownedData.data());
    record->EncodedSize = static_cast<LONG>(record->m_ownedData.size());
    return record;
}

}  // namespace larkpost
