// One run at a time, and asking during a run asks for exactly one more.

#include "ChatTestSupport.h"
#include "stores/chat/CoalescedRuns.h"

#include <QSignalSpy>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

// A round that lasts until the timer fires.
QCoro::Task<> slowRound(int *rounds, QTimer *timer)
{
    ++*rounds;
    timer->start(20);
    co_await qCoro(timer).waitForTimeout();
}

TEST(CoalescedRunsTest, ABurstDuringARoundMakesOneMoreRoundThenIdle)
{
    int rounds = 0;
    int idle = 0;
    QTimer timer;
    timer.setSingleShot(true);
    CoalescedRuns runs([&] { return slowRound(&rounds, &timer); }, [&] { ++idle; });

    runs.request();
    EXPECT_TRUE(runs.isRunning());
    for (int i = 0; i < 3; ++i) {
        runs.request();
    }
    ASSERT_TRUE(waitUntil([&] { return idle == 1; }));
    EXPECT_EQ(rounds, 2) << "the burst is one more round, not three";
    EXPECT_FALSE(runs.isRunning());

    // Asked for while idle but held back: nothing runs until start().
    runs.requestLater();
    EXPECT_FALSE(runs.isRunning());
    runs.start();
    ASSERT_TRUE(waitUntil([&] { return idle == 2; }));
    EXPECT_EQ(rounds, 3);
}

TEST(CoalescedRunsTest, ARoundThatEndsAfterItsOwnerIsGoneTouchesNothing)
{
    int rounds = 0;
    QTimer timer;
    timer.setSingleShot(true);
    bool idle = false;
    QSignalSpy roundEnded(&timer, &QTimer::timeout);
    {
        CoalescedRuns runs([&] { return slowRound(&rounds, &timer); }, [&] { idle = true; });
        runs.request();
        runs.request();
    }
    // The running round ends after the helper is gone: no second round, no idle call.
    ASSERT_TRUE(roundEnded.wait(10000));
    EXPECT_EQ(rounds, 1);
    EXPECT_FALSE(idle);
}

} // namespace
