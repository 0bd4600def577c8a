#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits a fuzz input into parts at each 0xff byte, so one input can feed a
// reader that takes several texts (a target, a header, a body).
inline std::vector<std::string> fuzzParts(const std::uint8_t *data, std::size_t size, std::size_t count)
{
    std::vector<std::string> parts(count);
    std::size_t part = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff && part + 1 < count) {
            ++part;
        } else {
            parts[part].push_back(static_cast<char>(data[i]));
        }
    }
    return parts;
}
