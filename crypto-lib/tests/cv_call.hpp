// Calling the library from tests: results copied into std::string and released at once.
#pragma once

#include "corvane_crypto.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace cvtest {

using nlohmann::ordered_json;

inline std::string take(char *result)
{
    EXPECT_NE(result, nullptr);
    if (!result)
        return "ERROR:null result";
    std::string s(result);
    cv_free_string(result);
    return s;
}

inline bool is_error(const std::string &s)
{
    return s.rfind("ERROR:", 0) == 0;
}

// Parses a result that must be JSON (fails the test with the result otherwise).
inline ordered_json take_json(char *result)
{
    const std::string s = take(result);
    EXPECT_FALSE(is_error(s)) << s;
    return ordered_json::parse(s, nullptr, false);
}

inline std::vector<std::string> keys_of(const ordered_json &j)
{
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

inline bool is_lower_hex(const std::string &s, std::size_t chars)
{
    return s.size() == chars && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace cvtest
