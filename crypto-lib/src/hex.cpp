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
bool decode(std::string_view hex, unsigned char *out, std::size_t size) noexcept
{
    std::size_t written = 0;
    const char *end = nullptr;
    if (sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, &end) != 0 || written != size ||
        end != hex.data() + hex.size()) {
        sodium_memzero(out, size);
        return false;
    }
    return true;
}
} // namespace

bool try_from_hex(std::string_view hex, unsigned char *out, std::size_t size) noexcept
{
    return hex.size() == size * 2 && decode(hex, out, size);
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
