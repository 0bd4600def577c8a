#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::relay {

// A value someone outside chose (a user or group id, a message id, a path,
// an error text that may quote them) as a log line may show it: backslashes,
// control characters and bytes outside printable ASCII escaped (\n, \r, \t,
// \\, \xNN), and cut to `maxLength` characters of the original with "..."
// behind, so that it can neither forge a line nor flood the log.
std::string loggable(std::string_view value, std::size_t maxLength = 40);

// The same for error texts, which run longer.
inline std::string loggableError(std::string_view what)
{
    return loggable(what, 300);
}

} // namespace corvane::relay
