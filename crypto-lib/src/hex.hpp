// Lowercase hex out, either case in, exact lengths.
#pragma once

#include "secure_buffer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace cv {

SecretString to_hex(const unsigned char *data, std::size_t size);
// Writes 2 * size lower-case hex characters (no terminator) to `out`.
void hex_encode(const unsigned char *data, std::size_t size, char *out) noexcept;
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

// The same without an exception, for readers that name the value only when it is wrong: false (and
// the output wiped) on a wrong length or a character that is not hex.
bool try_from_hex(std::string_view hex, unsigned char *out, std::size_t size) noexcept;
bool try_from_hex_any(std::string_view hex, Bytes &out);
// What is wrong with a text refused by the above (`size`: the exact byte length, if one is required),
// as the end of an error message: " must be 64 hex characters", " is not valid hex".
std::string hex_problem(std::string_view hex, std::optional<std::size_t> size);

} // namespace cv
