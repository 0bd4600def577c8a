#pragma once

#include "network/RelayError.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

// A request the relay kept refusing for its rate limits until the time
// allowed for it ran out. Its text says so, and for how long the relay asked
// to wait.
class RateLimited : public RelayError {
public:
    RateLimited(std::chrono::seconds retryAfter, int status);
    std::chrono::seconds wait() const { return m_wait; }

private:
    std::chrono::seconds m_wait;
};

// Makes a relay request, and while the relay refuses it for its rate limits
// (429) waits as long as its Retry-After asks (a second when it names no
// time) and makes it again, as long as the next try still starts before
// `deadline`. Any other failure is raised as it is; a refusal whose wait does
// not fit raises RateLimited. `onWait` hears of each wait before it starts.
QCoro::Task<> retryWhileRateLimited(std::function<QCoro::Task<>()> request,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::function<void(std::chrono::seconds)> onWait = {});

} // namespace corvane
