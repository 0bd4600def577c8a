/*
 * Builds the text a request signature covers: the fixed header line, the method, the path with its
 * query and the timestamp, each ended by a newline, then the body's SHA-256 as 64 lowercase hex
 * digits with no trailing newline.
 */
#include "auth/SigningText.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <stdexcept>

namespace corvane::relay {

std::string requestSigningText(std::string_view method, std::string_view pathWithQuery,
                               std::string_view timestamp, std::string_view body)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    // A failed or short digest throws, so no text with a wrong digest is ever returned.
    if (EVP_Digest(body.data(), body.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    // 24 slightly overestimates the 19-character header line plus the three newlines appended
    // after it.
    text.reserve(24 + method.size() + pathWithQuery.size() + timestamp.size() + 2 * digest.size());
    text.append("corvane-request-v1\n");
    text.append(method).append("\n");
    text.append(pathWithQuery).append("\n");
    text.append(timestamp).append("\n");
    for (unsigned char byte : digest) {
        // High nibble first: a byte 0x3f becomes "3f".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

} // namespace corvane::relay
