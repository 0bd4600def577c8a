#include "hex.hpp"

#include "error.hpp"

namespace cv {

SecretString to_hex(const unsigned char *data, std::size_t size)
{
    SecretString out(size * 2, '\0');
    hex_encode(data, size, out.data());
    return out;
}

namespace {
// Secrets are encoded and decoded here, so no branch or table lookup depends on a character: the
// arithmetic of sodium_bin2hex and sodium_hex2bin, in loops without their per-character branches and
// state, which the compiler can vectorise (this file is built with -O3). Reading and writing ratchet
// states is mostly hex.

// The value of one hex digit (either case), or 0x100 added if `c` is not one.
inline unsigned digit(unsigned c)
{
    const unsigned num = c ^ 48U;                                   // '0'..'9' -> 0..9
    const unsigned num_ok = (num - 10U) >> 8;                       // all ones if num < 10
    const unsigned alpha = (c & ~32U) - 55U;                        // 'A'..'F', 'a'..'f' -> 10..15
    const unsigned alpha_ok = ((alpha - 10U) ^ (alpha - 16U)) >> 8; // all ones if 10 <= alpha < 16
    return (num_ok & num) | (alpha_ok & alpha) | (~(num_ok | alpha_ok) & 0x100U);
}

bool decode(std::string_view hex, unsigned char *out, std::size_t size) noexcept
{
    const auto *in = reinterpret_cast<const unsigned char *>(hex.data());
    unsigned bad = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned high = digit(in[2 * i]), low = digit(in[2 * i + 1]);
        bad |= high | low;
        out[i] = static_cast<unsigned char>((high << 4) | low);
    }
    if ((bad & 0x100U) != 0) {
        sodium_memzero(out, size);
        return false;
    }
    return true;
}

// A lower-case hex digit for 0..15.
inline char hex_char(unsigned v)
{
    return static_cast<char>(87U + v + (((v - 10U) >> 8) & ~38U));
}
} // namespace

void hex_encode(const unsigned char *data, std::size_t size, char *out) noexcept
{
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = hex_char(data[i] >> 4);
        out[2 * i + 1] = hex_char(data[i] & 0xFU);
    }
}

bool try_from_hex(std::string_view hex, unsigned char *out, std::size_t size) noexcept
{
    if (hex.size() != size * 2) {
        sodium_memzero(out, size);
        return false;
    }
    return decode(hex, out, size);
}

bool try_from_hex_any(std::string_view hex, Bytes &out)
{
    if (hex.size() % 2 != 0)
        return false;
    out.resize(hex.size() / 2);
    return out.empty() || decode(hex, out.data(), out.size());
}

std::string hex_problem(std::string_view hex, std::optional<std::size_t> size)
{
    if (size && hex.size() != *size * 2)
        return " must be " + std::to_string(*size * 2) + " hex characters";
    if (!size && hex.size() % 2 != 0)
        return " must have an even number of hex characters";
    return " is not valid hex";
}

void from_hex(std::string_view hex, unsigned char *out, std::size_t size, const char *what)
{
    if (!try_from_hex(hex, out, size))
        throw CryptoError(what + hex_problem(hex, size));
}

Bytes from_hex_any(std::string_view hex, const char *what)
{
    Bytes out;
    if (!try_from_hex_any(hex, out))
        throw CryptoError(what + hex_problem(hex, std::nullopt));
    return out;
}

} // namespace cv
