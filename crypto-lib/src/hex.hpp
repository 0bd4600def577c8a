// Lowercase hex out, either case in, exact lengths.
#pragma once

#include "secure_buffer.hpp"

#include <string_view>

namespace cv {

SecretString to_hex(const unsigned char *data, std::size_t size);
template <std::size_t N> SecretString to_hex(const Secret<N> &s)
{
    return to_hex(s.data(), N);
}
inline SecretString to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}

// Decodes exactly N bytes; `what` names the value in the error message.
void from_hex(std::string_view hex, unsigned char *out, std::size_t size, const char *what);
template <std::size_t N> Secret<N> from_hex(std::string_view hex, const char *what)
{
    Secret<N> s;
    from_hex(hex, s.data(), N, what);
    return s;
}

// Decodes any even-length hex text.
Bytes from_hex_any(std::string_view hex, const char *what);

} // namespace cv
