// The one failure type of the library. Its message is shown to the caller after "ERROR:", so it
// must describe the problem without quoting any input or secret.
#pragma once

#include <stdexcept>
#include <string>

namespace cv {

class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace cv
