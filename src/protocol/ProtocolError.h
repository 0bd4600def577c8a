#pragma once

#include <stdexcept>

namespace corvane::protocol {

// Raised for a wire value of the wrong shape: a bad hex pair, a byte list
// with a non-byte element, a missing or mistyped key.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace corvane::protocol
