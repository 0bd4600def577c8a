/*
 * Gives the relay's wall-clock time as signed milliseconds since the Unix epoch.
 */
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::relay {

inline std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace corvane::relay
