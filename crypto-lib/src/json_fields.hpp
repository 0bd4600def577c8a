// Reading the library's JSON inputs with messages that name the field, never its value.
#pragma once

#include "error.hpp"
#include "hex.hpp"
#include "secure_buffer.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// Parses `text` (which must be a JSON object); `what` names it in errors.
Json parse_object(const char *text, const char *what);

const Json &field(const Json &object, const char *key, const char *what);
std::string_view text_field(const Json &object, const char *key, const char *what);
std::uint32_t u32_field(const Json &object, const char *key, const char *what);
bool has_value(const Json &object, const char *key); // present and not null

template <std::size_t N> Secret<N> hex_field(const Json &object, const char *key, const char *what)
{
    const std::string name = std::string(what) + " \"" + key + "\"";
    return from_hex<N>(text_field(object, key, what), name.c_str());
}

inline Bytes hex_bytes_field(const Json &object, const char *key, const char *what)
{
    const std::string name = std::string(what) + " \"" + key + "\"";
    return from_hex_any(text_field(object, key, what), name.c_str());
}

} // namespace cv
