// What the relay is owed, against a stand-in relay whose answers the test
// picks: which refusals end an acknowledgement, and how the others are tried
// again, on their own (no replay or repeated frame acknowledges for them).
#include "HttpCatcher.h"
#include "TestSupport.h"

#include "network/RelayClient.h"
#include "stores/chat/ChatAcknowledgements.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::HttpCatcher;
using test::waitUntil;

const QString kSenderKey = QStringLiteral("ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12");

test::CannedAnswer answering(int status)
{
    return test::CannedAnswer{status, status == 200 ? R"({"status":"ok"})" : R"({"status":"error","error":"no"})"};
}

// The acknowledgements posted so far, by message id.
QStringList postedIds(const HttpCatcher &catcher)
{
    QStringList ids;
    for (const auto &request : catcher.requests) {
        ids << QString::fromStdString(protocol::Json::parse(request.body.toStdString()).value("message_id", ""));
    }
    return ids;
}

TEST(ChatAcknowledgements, ARefusalEndsItAndEveryOtherFailureIsTriedAgain)
{
    const struct Case {
        int status;
        bool triedAgain;
    } cases[] = {{400, false}, {403, false}, {404, false}, {401, false}, {408, true},
                 {429, true},  {500, true},  {503, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        HttpCatcher catcher;
        catcher.answer = answering(c.status);
        RelayClient relay(test::optionsFor(catcher.address()));
        ChatAcknowledgements acks(relay);
        acks.delivered(QStringLiteral("m1"), kSenderKey);
        ASSERT_TRUE(waitUntil([&] { return !catcher.requests.isEmpty(); }, 30000));
        if (c.triedAgain) {
            ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() >= 2; }, 30000));
            EXPECT_EQ(acks.pending(), 1);
            catcher.answer = answering(200);
            ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0; }, 30000));
            const QStringList posted = postedIds(catcher);
            EXPECT_EQ(QSet<QString>(posted.begin(), posted.end()), QSet<QString>{"m1"});
        } else {
            ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0 && !acks.isRunning(); }, 30000));
            // The next acknowledgement is the next post: the refused one
            // was not posted again before it.
            catcher.answer = answering(200);
            acks.delivered(QStringLiteral("m2"), kSenderKey);
            ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() >= 2; }, 30000));
            EXPECT_EQ(postedIds(catcher), (QStringList{"m1", "m2"}));
        }
    }
}

TEST(ChatAcknowledgements, ThePauseBetweenTriesGrowsAndTheQueueKeepsItsOrder)
{
    HttpCatcher catcher;
    catcher.answer = answering(503);
    RelayClient relay(test::optionsFor(catcher.address()));
    ChatAcknowledgements acks(relay);
    acks.delivered(QStringLiteral("m1"), kSenderKey);
    acks.read(QStringLiteral("m2"), kSenderKey);
    ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() >= 5; }, 60000));
    EXPECT_EQ(postedIds(catcher), QStringList(5, QStringLiteral("m1"))) << "the first one holds the others";
    // 250 ms, then twice as long each time. (A timer may fire a little
    // early, and each arrival is seen a little late: a tolerance of 25 %.)
    double expectedMs = 250;
    for (qsizetype i = 1; i < 5; ++i, expectedMs *= 2) {
        const auto gap = std::chrono::duration<double, std::milli>(catcher.requests[i].arrived -
                                                                   catcher.requests[i - 1].arrived);
        EXPECT_GE(gap.count(), 0.75 * expectedMs) << "before try " << i + 1;
    }

    catcher.answer = answering(200);
    ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0; }, 60000));
    const QStringList posted = postedIds(catcher);
    EXPECT_EQ(posted.mid(posted.size() - 2), (QStringList{"m1", "m2"}));
}

} // namespace
} // namespace corvane
