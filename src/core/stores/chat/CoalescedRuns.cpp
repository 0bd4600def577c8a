/*
 * Runs rounds one at a time: request() sets the flag and start() calls run() only when no round is
 * running. run() clears the flag before each round and loops while new requests arrived during it.
 * An exception from a round is logged and the loop goes on. Once no request is waiting, whenIdle
 * is called.
 */
#include "stores/chat/CoalescedRuns.h"
#include "stores/chat/ChatLog.h"

#include <exception>

namespace corvane {

CoalescedRuns::CoalescedRuns(std::function<QCoro::Task<>()> round, std::function<void()> whenIdle)
    : m_round(std::move(round)), m_whenIdle(std::move(whenIdle))
{
}

void CoalescedRuns::request()
{
    m_requested = true;
    start();
}

void CoalescedRuns::start()
{
    if (m_requested && !m_running) {
        run();
    }
}

QCoro::Task<> CoalescedRuns::run()
{
    // A weak reference to `m_life`, checked after each await so a destroyed owner is never
    // touched.
    const std::weak_ptr<char> alive = m_life;
    m_running = true;
    while (m_requested) {
        m_requested = false;
        try {
            auto round = m_round();
            co_await round;
        } catch (const std::exception &e) {
            if (alive.expired()) {
                co_return;
            }
            chatLogCaught(QStringLiteral("ERROR in a coalesced run: "), e);
        }
        if (alive.expired()) {
            co_return;
        }
    }
    m_running = false;
    if (m_whenIdle) {
        m_whenIdle();
    }
}

} // namespace corvane
