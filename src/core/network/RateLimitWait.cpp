/*
 * Retries a relay request while the relay rate-limits it, sleeping on a single-shot timer between
 * tries until the next wait would pass the deadline. Each turn of the loop calls the request
 * factory again, so every try runs a new task. Errors that are not rate limits pass through
 * unchanged.
 */
#include "network/RateLimitWait.h"

#include <qcoro/qcorotimer.h>

#include <QTimer>

namespace corvane {

RateLimited::RateLimited(std::chrono::seconds retryAfter, int status)
    : RelayError(QStringLiteral("the relay is limiting requests; it asks to wait %1 s before the next")
                     .arg(retryAfter.count()),
                 status, std::nullopt, retryAfter),
      m_wait(retryAfter)
{
}

QCoro::Task<> retryWhileRateLimited(std::function<QCoro::Task<>()> request,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::function<void(std::chrono::seconds)> onWait)
{
    for (;;) {
        // The error is copied out of the handler because C++ does not allow co_await inside a
        // catch block, and the wait happens after the handler ends.
        std::optional<RelayError> limited;
        try {
            auto attempt = request();
            co_await attempt;
            co_return;
        } catch (const RelayError &e) {
            if (!e.isRateLimited()) {
                throw;
            }
            limited = e;
        }
        // A missing or zero Retry-After still waits one second, so the loop never spins: 0 s
        // becomes 1 s.
        const std::chrono::seconds wait = std::max(limited->retryAfter().value_or(std::chrono::seconds(1)),
                                                   std::chrono::seconds(1));
        // The check uses now plus the wait, so a try that would start after the deadline is never
        // waited for; the caller gets RateLimited with the clamped wait.
        if (std::chrono::steady_clock::now() + wait > deadline) {
            throw RateLimited(wait, limited->status());
        }
        if (onWait) {
            onWait(wait);
        }
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(wait);
        co_await timer;
    }
}

} // namespace corvane
