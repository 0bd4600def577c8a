// What the relay is owed, against a stand-in relay whose answers the test
// picks: which refusals end an acknowledgement, and how the others are tried
// again, on their own (no replay or repeated frame acknowledges for them);
// what is owed together goes as one batch, whose items end one by one.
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

// The message ids one request acknowledges: one for "/ack", each item's for
// "/ack/batch".
QStringList idsOf(const test::CaughtRequest &request)
{
    const protocol::Json body = protocol::Json::parse(request.body.toStdString());
    QStringList ids;
    if (body.contains("acks")) {
        for (const protocol::Json &item : body["acks"]) {
            ids << QString::fromStdString(item.value("message_id", ""));
        }
    } else {
        ids << QString::fromStdString(body.value("message_id", ""));
    }
    return ids;
}

// The acknowledgements posted so far, by message id.
QStringList postedIds(const HttpCatcher &catcher)
{
    QStringList ids;
    for (const auto &request : catcher.requests) {
        ids << idsOf(request);
    }
    return ids;
}

QList<QByteArray> targets(const HttpCatcher &catcher)
{
    QList<QByteArray> out;
    for (const auto &request : catcher.requests) {
        out << request.target;
    }
    return out;
}

// A batch answer: one result per status, "acknowledged", "repeated" or the
// HTTP status of a refusal.
test::CannedAnswer batchAnswer(const QStringList &statuses)
{
    protocol::Json results = protocol::Json::array();
    for (qsizetype i = 0; i < statuses.size(); ++i) {
        protocol::Json result = {{"message_id", "m" + std::to_string(i + 1)}, {"sender_pk", "s"}};
        bool refused = false;
        const int status = statuses[i].toInt(&refused);
        result["status"] = refused ? "refused" : statuses[i].toStdString();
        if (refused) {
            result["error"] = "no";
            result["http_status"] = status;
        }
        results.push_back(result);
    }
    return test::CannedAnswer{200, QByteArray::fromStdString(
                                       protocol::Json{{"status", "ok"}, {"results", results}}.dump())};
}

// m0 is posted alone and held by the catcher while m1..m`count` are owed, so
// those go together once it is answered.
void oweTogether(HttpCatcher &catcher, ChatAcknowledgements &acks, int count)
{
    catcher.holdTarget = "/ack";
    acks.delivered(QStringLiteral("m0"), kSenderKey);
    ASSERT_TRUE(waitUntil([&] { return !catcher.requests.isEmpty(); }, 30000));
    for (int i = 1; i <= count; ++i) {
        acks.delivered(QStringLiteral("m%1").arg(i), kSenderKey);
    }
    catcher.holdTarget.clear();
    catcher.release();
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
    EXPECT_EQ(idsOf(catcher.requests[0]), QStringList{"m1"}) << "posted at once";
    for (qsizetype i = 1; i < 5; ++i) {
        EXPECT_EQ(idsOf(catcher.requests[i]), (QStringList{"m1", "m2"})) << "try " << i + 1 << ": one batch, in order";
    }
    // 250 ms, then twice as long each time. (A timer may fire a little
    // early, and each arrival is seen a little late: a tolerance of 25 %.)
    double expectedMs = 250;
    for (qsizetype i = 1; i < 5; ++i, expectedMs *= 2) {
        const auto gap = std::chrono::duration<double, std::milli>(catcher.requests[i].arrived -
                                                                   catcher.requests[i - 1].arrived);
        EXPECT_GE(gap.count(), 0.75 * expectedMs) << "before try " << i + 1;
    }

    catcher.answer = answering(200);
    catcher.answersFor = {{"/ack/batch", batchAnswer({"acknowledged", "acknowledged"})}};
    ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0; }, 60000));
    EXPECT_EQ(idsOf(catcher.requests.constLast()), (QStringList{"m1", "m2"}));
}

TEST(ChatAcknowledgements, EachItemOfABatchEndsAsItsOutcomeSays)
{
    HttpCatcher catcher;
    RelayClient relay(test::optionsFor(catcher.address()));
    ChatAcknowledgements acks(relay);
    test::LogCapture logs(QStringLiteral("ChatNotifier"));
    catcher.answersFor = {{"/ack/batch", batchAnswer({"acknowledged", "429", "404", "repeated", "503"})}};
    oweTogether(catcher, acks, 5);
    // Taken, repeated and refused for good are done; the relay's "not now"
    // ones wait, in their order.
    ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() >= 2; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return acks.pending() == 2 || catcher.requests.size() >= 3; }, 30000));
    EXPECT_EQ(idsOf(catcher.requests[1]), (QStringList{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_TRUE(logs.contains(QStringLiteral("WARNING: the relay refused the acknowledgement of m3; it is not tried again")))
        << logs.lines().join(QLatin1Char('\n')).toStdString();

    catcher.answersFor = {{"/ack/batch", batchAnswer({"acknowledged", "acknowledged"})}};
    ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0 && !acks.isRunning(); }, 30000));
    // (A try may have come before the answer changed: that one counts as unanswered.)
    EXPECT_EQ(postedIds(catcher).mid(0, 6), (QStringList{"m0", "m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(idsOf(catcher.requests.constLast()), (QStringList{"m2", "m5"}));
    EXPECT_EQ(targets(catcher).count("/ack"), 1) << "every later try was a batch";
}

TEST(ChatAcknowledgements, ABatchRefusedWholeIsPostedOneByOne)
{
    const struct Case {
        int status;
        bool routeKept; // the next batch still goes to the batch route
    } cases[] = {{404, false}, {413, true}, {400, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        HttpCatcher catcher;
        RelayClient relay(test::optionsFor(catcher.address()));
        ChatAcknowledgements acks(relay);
        catcher.answersFor = {{"/ack/batch", answering(c.status)}};
        oweTogether(catcher, acks, 2);
        ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0 && !acks.isRunning(); }, 30000));
        EXPECT_EQ(targets(catcher), (QList<QByteArray>{"/ack", "/ack/batch", "/ack", "/ack"}));
        EXPECT_EQ(postedIds(catcher), (QStringList{"m0", "m1", "m2", "m1", "m2"}));

        // Two owed together again.
        catcher.requests.clear();
        catcher.answersFor = {{"/ack/batch", batchAnswer({"acknowledged", "acknowledged"})}};
        oweTogether(catcher, acks, 2);
        ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0 && !acks.isRunning(); }, 30000));
        EXPECT_EQ(targets(catcher).mid(1), c.routeKept ? QList<QByteArray>{"/ack/batch"}
                                                         : (QList<QByteArray>{"/ack", "/ack"}));

        // A relay back from a restart may have been upgraded: the route is tried again.
        catcher.requests.clear();
        acks.retryNow();
        oweTogether(catcher, acks, 2);
        ASSERT_TRUE(waitUntil([&] { return acks.pending() == 0 && !acks.isRunning(); }, 30000));
        EXPECT_EQ(targets(catcher).mid(1), QList<QByteArray>{"/ack/batch"});
    }
}

} // namespace
} // namespace corvane
