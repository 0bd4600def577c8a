#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// Raised when a persisted record cannot be read: a missing required key, a
// value of the wrong type, an unknown enumeration name or a time out of range.
// The message names the key, never the value.
class RecordError : public std::runtime_error {
public:
    explicit RecordError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace corvane
