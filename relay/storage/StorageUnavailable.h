#pragma once

#include <stdexcept>
#include <string>

namespace corvane::relay {

// The store cannot be reached right now (its server is down or the connection
// broke). Nothing of the failed call is durable; the caller may try again
// later, so the routes answer it with 503.
class StorageUnavailable : public std::runtime_error {
public:
    explicit StorageUnavailable(const std::string &what) : std::runtime_error(what) {}
};

} // namespace corvane::relay
