// HMAC-SHA256 and base64 with OpenSSL, and the random webhook ids.
#include "gateway/webhook/webhook_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <random>

namespace larkpost {

// Signs one delivery attempt and makes the ids that deliveries carry. SignWebhook puts the same id
// and timestamp into the headers and, through WebhookSignature, into the signed content, so the
// two agree. The body passed in must be byte for byte the one that is posted, or the receiver's
// own MAC will differ.
std::string WebhookSignature(std::string_view key, std::string_view id, int64_t timestampSeconds,
                             std::string_view body) {
    std::string content;
    // The 24 spare bytes cover two dots and the longest int64_t, 20 characters with its sign.
    content.reserve(id.size() + body.size() + 24);
    content.append(id);
    content += '.';
    content += std::to_string(timestampSeconds);
    content += '.';
    content.append(body);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macSize = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &macSize);
    // Base64 writes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL. The 32
    // bytes of SHA-256 give 44 characters.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int encodedSize = EVP_EncodeBlock(encoded, mac, static_cast<int>(macSize));
    OPENSSL_cleanse(mac, sizeof mac);
    return "v1," + std::string(reinterpret_cast<const char*>(encoded), encodedSize);
}

WebhookHeaders SignWebhook(std::string_view key, std::string_view id, int64_t timestampSeconds,
                           std::string_view body) {
    return {std::string(id), std::to_string(timestampSeconds),
            WebhookSignature(key, id, timestampSeconds, body)};
}

std::string NewWebhookId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // The id needs to be unique, not secret: the system's random device.
        std::random_device device;
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(device());
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "msg_";
    for (const unsigned char byte : bytes) {
        // The high half comes first: 0xA7 becomes "a7", and 16 bytes make 32 digits.
        id += kHex[byte >> 4];
        id += kHex[byte & 0x0F];
    }
    return id;
}

}  // namespace larkpost
