#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::protocol {

// Headers of a request that acts for a user.
inline constexpr std::string_view kUserHeader = "X-Corvane-User";
inline constexpr std::string_view kTimestampHeader = "X-Corvane-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Corvane-Signature";

// How far a signed request's timestamp may lie from the relay's clock.
inline constexpr std::int64_t kSignatureWindowMs = 5 * 60 * 1000;

// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// The text a request's Ed25519 signature covers:
// "corvane-request-v1\n" + method + "\n" + path with query + "\n" + timestamp
// + "\n" + sha256Hex(body). The timestamp is the header's text as sent.
std::string requestSigningText(std::string_view method, std::string_view pathWithQuery,
                               std::string_view timestamp, std::string_view body);
std::string requestSigningText(std::string_view method, std::string_view pathWithQuery,
                               std::int64_t timestampMs, std::string_view body);

} // namespace corvane::protocol
