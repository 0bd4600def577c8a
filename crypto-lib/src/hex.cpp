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
void decode(std::string_view hex, unsigned char *out, std::size_t size, const char *what)
{
    std::size_t written = 0;
    const char *end = nullptr;
    if (sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, &end) != 0 || written != size ||
        end != hex.data() + hex.size()) {
        sodium_memzero(out, size);
        throw CryptoError(std::string(what) + " is not valid hex");
    }
}
} // namespace

void from_hex(std::string_view hex, unsigned char *out, std::size_t size, const char *what)
{
    if (hex.size() != size * 2)
        throw CryptoError(std::string(what) + " must be " + std::to_string(size * 2) + " hex characters");
    decode(hex, out, size, what);
}

Bytes from_hex_any(std::string_view hex, const char *what)
{
    if (hex.size() % 2 != 0)
        throw CryptoError(std::string(what) + " must have an even number of hex characters");
    Bytes out(hex.size() / 2);
    if (!out.empty())
        decode(hex, out.data(), out.size(), what);
    return out;
}

} // namespace cv
