/*
 * Reads the fields of a parsed JSON object and throws CryptoError with messages built from `what`
 * and the key, never from the value. parse_object turns the text into a tree and requires an
 * object. field finds a key, text_field and u32_field add type checks on top of it, and has_value
 * answers without throwing.
 */
#include "json_fields.hpp"

#include <cmath>
#include <limits>

namespace cv {

Json parse_object(const char *text, const char *what)
{
    // With the third argument false, a syntax error comes back as a discarded value instead of a
    // library exception, so the only error raised is the CryptoError below.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded())
        throw CryptoError(std::string(what) + " is not valid JSON");
    if (!j.is_object())
        throw CryptoError(std::string(what) + " must be a JSON object");
    return j;
}

const Json &field(const Json &object, const char *key, const char *what)
{
    const auto it = object.find(key);
    if (it == object.end())
        throw CryptoError(std::string(what) + " has no \"" + key + "\"");
    return *it;
}

std::string_view text_field(const Json &object, const char *key, const char *what)
{
    const Json &v = field(object, key, what);
    if (!v.is_string())
        throw CryptoError(std::string(what) + " \"" + key + "\" must be a string");
    // The view points into the string held by `object`, so it stays valid only while that tree
    // lives unchanged.
    const SecretString &s = v.get_ref<const SecretString &>();
    return {s.data(), s.size()};
}

std::uint32_t u32_field(const Json &object, const char *key, const char *what)
{
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const Json &v = field(object, key, what);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // A JSON re-encoder may have written the integer as a float ("1e+06"): accept exact integers.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Example: 1e+06 is the float 1000000.0, which equals its floor and gives 1000000; 1.5, -1
        // and 5e9 all fall through to the error.
        if (d >= 0 && d <= max && d == std::floor(d))
            return static_cast<std::uint32_t>(d);
    }
    throw CryptoError(std::string(what) + " \"" + key + "\" must be an integer from 0 to 4294967295");
}

bool has_value(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

} // namespace cv
