/*
 * Builds the text that the Ed25519 signature of a request acting for a user covers. The text is a
 * fixed tag line, then the method, the path with query and the timestamp each on its own line,
 * then the body's SHA-256 in lowercase hex, computed with libsodium. The integer overload writes
 * the millisecond timestamp in decimal and passes it to the text overload.
 */
#include "protocol/RequestSignature.h"

#include "protocol/Hex.h"

#include <sodium.h>

#include <array>

namespace corvane::protocol {

std::string sha256Hex(std::string_view bytes)
{
    // The function-local static makes sodium_init run once, on the first call, before libsodium
    // hashes anything.
    static const int sodiumReady = sodium_init();
    (void)sodiumReady;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    return toHex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string requestSigningText(std::string_view method, std::string_view pathWithQuery,
                               std::string_view timestamp, std::string_view body)
{
    std::string text = "corvane-request-v1\n";
    text.append(method).append("\n");
    text.append(pathWithQuery).append("\n");
    text.append(timestamp).append("\n");
    text.append(sha256Hex(body));
    return text;
}

std::string requestSigningText(std::string_view method, std::string_view pathWithQuery,
                               std::int64_t timestampMs, std::string_view body)
{
    // The timestamp is written in plain decimal: 42 becomes "42".
    return requestSigningText(method, pathWithQuery, std::to_string(timestampMs), body);
}

} // namespace corvane::protocol
