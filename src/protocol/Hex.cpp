/*
 * Converts between bytes and hex text, and between bytes and strings. toHex always writes
 * lowercase, while hexDigit, and so hexToBytes and isHexText, accept either case.
 */
#include "protocol/Hex.h"

#include "protocol/ProtocolError.h"

namespace corvane::protocol {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string toHex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    // The output is sized at two characters per byte and filled in place. For example, byte 0xA7
    // gives digits[10] 'a' then digits[7] '7'.
    std::string out(bytes.size() * 2, '\0');
    char *p = out.data();
    for (std::uint8_t b : bytes) {
        *p++ = digits[b >> 4];
        *p++ = digits[b & 0x0f];
    }
    return out;
}

std::string toHex(std::string_view bytes)
{
    return toHex(std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

Bytes hexToBytes(std::string_view text)
{
    Bytes out;
    out.reserve(text.size() / 2);
    // The `i + 1 < size` test stops before a lone last digit, so "abc" gives the single byte 0xab.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // The position is the index of the pair's first character.
            throw ProtocolError("invalid hex pair at position " + std::to_string(i));
        }
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::optional<Bytes> decodeHexExact(std::string_view text, std::size_t size)
{
    // Every character is checked first, so hexToBytes cannot throw here. A size of 32 needs
    // exactly 64 digits of either case.
    if (text.size() != size * 2 || !isHexText(text)) {
        return std::nullopt;
    }
    return hexToBytes(text);
}

bool isHexText(std::string_view text)
{
    for (char c : text) {
        if (hexDigit(c) < 0) {
            return false;
        }
    }
    return true;
}

std::string bytesToText(std::span<const std::uint8_t> bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

Bytes textToBytes(std::string_view text)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(text.data()),
                 reinterpret_cast<const std::uint8_t *>(text.data()) + text.size());
}

} // namespace corvane::protocol
