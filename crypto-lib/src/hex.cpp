#include "hex.hpp"

#include "error.hpp"

namespace cv {

SecretString to_hex(const unsigned char *data, std::size_t size)
{
    SecretString out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.resize(size * 2);
    return out;
}

namespace {
// The value of one hex digit, either case; `bad` gets a bit set if `c` is not one. Secrets are decoded
// here, so there is no branch or table lookup on the character: the arithmetic of sodium_hex2bin,
// without its per-character branches (it scans for separators and the end), which made it the
// largest cost of reading a ratchet state.
inline unsigned digit(unsigned char c, unsigned &bad)
{
    const unsigned num = c ^ 48U;                                      // '0'..'9' -> 0..9
    const unsigned num_ok = (num - 10U) >> 8;                          // all ones if num < 10
    const unsigned alpha = (c & ~32U) - 55U;                           // 'A'..'F', 'a'..'f' -> 10..15
    const unsigned alpha_ok = ((alpha - 10U) ^ (alpha - 16U)) >> 8;    // all ones if 10 <= alpha < 16
    bad |= ~(num_ok | alpha_ok) & 1U;
    return (num_ok & num) | (alpha_ok & alpha);
}

bool decode(std::string_view hex, unsigned char *out, std::size_t size) noexcept
{
    unsigned bad = 0;
    const auto *in = reinterpret_cast<const unsigned char *>(hex.data());
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<unsigned char>((digit(in[2 * i], bad) << 4) | digit(in[2 * i + 1], bad));
    if (bad != 0) {
        sodium_memzero(out, size);
        return false;
    }
    return true;
}
} // namespace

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
