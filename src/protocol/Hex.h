#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {

using Bytes = std::vector<std::uint8_t>;

// Lowercase hex of the bytes.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string toHex(std::string_view bytes);

// Pairs of hex digits (either case) from the start; an odd last digit is
// ignored; an empty text gives no bytes. A pair that is not hex throws
// ProtocolError.
Bytes hexToBytes(std::string_view text);

// Strict form for keys and signatures: exactly `size` bytes written as
// 2 * size hex digits, otherwise nothing.
std::optional<Bytes> decodeHexExact(std::string_view text, std::size_t size);

// The value of one hex digit (either case), or -1.
int hexDigit(char c);

// True when every character is a hex digit (either case).
bool isHexText(std::string_view text);

// Bytes as the text they spell (UTF-8 kept as it is).
std::string bytesToText(std::span<const std::uint8_t> bytes);
Bytes textToBytes(std::string_view text);

} // namespace corvane::protocol
