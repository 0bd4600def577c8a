#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

namespace corvane {

// One run at a time, and asking during a run asks for one more: a burst of
// requests while a round runs makes one further round, which sees the newest
// state. The acknowledgement queue works this way.
//
// `round` starts one round. Give a call of a member coroutine of the owner
// (`[this] { return saveOnce(); }`), not a coroutine lambda: a lambda's
// captures would not outlive this object while the round is suspended.
class CoalescedRuns {
public:
    explicit CoalescedRuns(std::function<QCoro::Task<>()> round, std::function<void()> whenIdle = {});
    CoalescedRuns(const CoalescedRuns &) = delete;
    CoalescedRuns &operator=(const CoalescedRuns &) = delete;

    // Asks for a round: one starts now when none runs, else one more follows
    // the running one.
    void request();
    // Asks for a round without starting one; start() runs it.
    void requestLater() { m_requested = true; }
    // Runs the rounds asked for, unless they are running already.
    void start();

    bool isRunning() const { return m_running; }
    bool isRequested() const { return m_requested; }

private:
    QCoro::Task<> run();

    std::function<QCoro::Task<>()> m_round;
    // Runs when the last round has ended and none is asked for.
    std::function<void()> m_whenIdle;
    bool m_requested = false;
    bool m_running = false;
    // Expires with this object, so a round that ends after it touches nothing.
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

} // namespace corvane
