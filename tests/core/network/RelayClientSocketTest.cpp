// The WebSocket side: frames in, the connection flag out, and the reconnect
// timer between losing the relay and getting it back.
#include "FrameServer.h"
#include "HttpCatcher.h"
#include "TestSupport.h"

#include "network/RelayClient.h"

#include <QCoroTask>
#include <QSignalSpy>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using test::FrameServer;
using test::LogCapture;
using test::waitUntil;

// Reconnect delay used by quickOptions; the client logs it as "0.15s".
constexpr std::chrono::milliseconds kDelay{150};
// Long enough for a reconnect that should not happen to show itself.
constexpr int kQuietMs = 3 * kDelay.count();

// Options with a short retry delay and a one-second transfer timeout, so failures and retries show
// up well inside a test's waits.
RelayClientOptions quickOptions(RelayAddress address)
{
    RelayClientOptions options;
    options.relay = std::move(address);
    options.reconnectDelay = kDelay;
    options.transferTimeout = std::chrono::milliseconds(1000);
    return options;
}

// Turns each recorded connectionState emission into its bool argument, in the order emitted.
QList<bool> states(const QSignalSpy &spy)
{
    QList<bool> values;
    for (const auto &args : spy) {
        values.append(args.at(0).toBool());
    }
    return values;
}

// The single error line and single false show that connect gives up before scheduling anything,
// even after three delays of waiting.
TEST(RelayClientSocket, EmptyUserIdStopsWithoutRetrying)
{
    RelayClient client(quickOptions(test::deadRelayAddress()));
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    QCoro::waitFor(client.connect(QString()));
    QTest::qWait(kQuietMs);
    EXPECT_EQ(logs.lines(), QStringList{"ERROR: empty user_id"});
    EXPECT_EQ(states(spy), QList<bool>{false});
}

// deadRelayAddress gives a port that refuses connections, so each attempt fails at once; waiting
// for two "Reconnecting..." lines shows that the retry itself is retried.
TEST(RelayClientSocket, RelayDownRetriesAfterEachDelay)
{
    RelayClient client(quickOptions(test::deadRelayAddress()));
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(waitUntil([&] { return logs.count(QStringLiteral("Reconnecting...")) >= 2; }));
    client.disconnect();

    // The failure's wording depends on the platform, so it is taken from the log, and only the
    // word "refused" is checked below.
    const QStringList expectedStart = {"Connecting WebSocket for user=u1 ...",
                                       logs.firstStartingWith(QStringLiteral("ERROR: connect failed: ")),
                                       "Scheduling reconnect in 0.15s for user=u1", "Reconnecting...",
                                       "Connecting WebSocket for user=u1 ..."};
    EXPECT_EQ(logs.lines().mid(0, 5), expectedStart);
    EXPECT_TRUE(logs.lines()[1].contains(QStringLiteral("refused"))) << logs.lines()[1].toStdString();
    // Gives any late emission time to reach the spy before checking that true never appeared.
    QTest::qWait(50);
    EXPECT_FALSE(states(spy).contains(true));
}

// With no reconnectDelay set, the scheduled retry logs as "3s"; the line is already there when
// connect returns.
TEST(RelayClientSocket, DefaultDelayIsThreeSeconds)
{
    RelayClientOptions options;
    options.relay = test::deadRelayAddress();
    RelayClient client(options);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    client.disconnect();
    EXPECT_TRUE(logs.contains(QStringLiteral("Scheduling reconnect in 3s for user=u1")));
}

// Of the six frames only the two JSON objects are delivered; the array, the unterminated text, the
// binary frame and the number each log one malformed line, hence the count of 4.
TEST(RelayClientSocket, DeliversObjectsAndDropsMalformedFrames)
{
    FrameServer server;
    RelayClient client(quickOptions(server.address()));
    QSignalSpy frames(&client, &RelayClient::messages);
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("ab12cd34")));
    ASSERT_TRUE(client.isConnected());
    ASSERT_EQ(server.requestedUrls.size(), 1);
    EXPECT_EQ(server.requestedUrls[0].path(), "/ws");
    EXPECT_EQ(QUrlQuery(server.requestedUrls[0]).queryItemValue(QStringLiteral("user_id")), "ab12cd34");
    // The client may finish connecting before the server has recorded its side of the socket, so
    // the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return server.latest() != nullptr; }));

    QWebSocket *socket = server.latest();
    socket->sendTextMessage(QStringLiteral("[1,2]"));
    socket->sendTextMessage(QStringLiteral(R"({"text":"meet at noon")"));
    socket->sendBinaryMessage(QByteArray(R"({"id":"bin"})"));
    socket->sendTextMessage(QStringLiteral("42"));
    socket->sendTextMessage(QStringLiteral(R"({"type":"receipt","message_id":"m1","receipt_type":"read"})"));
    socket->sendTextMessage(QStringLiteral(R"({"id":"m2","sender_pk":"abcdef","ciphertext":"00"})"));
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 2; }));

    EXPECT_EQ(frames[0].at(0).value<protocol::Json>().dump(),
              R"({"type":"receipt","message_id":"m1","receipt_type":"read"})");
    EXPECT_EQ(frames[1].at(0).value<protocol::Json>().dump(),
              R"({"id":"m2","sender_pk":"abcdef","ciphertext":"00"})");
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("ERROR: malformed message: ")), 4);
    // A frame that fails to parse is not quoted in the log.
    EXPECT_EQ(logs.firstStartingWith(QStringLiteral("ERROR: malformed message: invalid JSON")).contains("noon"), false);
    // Keeps the check above from passing on a null string when no such line exists.
    EXPECT_FALSE(logs.firstStartingWith(QStringLiteral("ERROR: malformed message: invalid JSON")).isNull());
    // The receipt frame has neither id nor sender_pk, so both log as null.
    EXPECT_TRUE(logs.contains(QStringLiteral("Received message: id=null, sender=null")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Received message: id=m2, sender=abcdef")));
    EXPECT_TRUE(client.isConnected());
    EXPECT_EQ(states(spy), QList<bool>{true});
    client.disconnect();
}

// The server sends stored frames right after the upgrade; the ordered event list shows "up" is
// emitted before either frame is delivered.
TEST(RelayClientSocket, FramesRightBehindTheUpgradeArriveAfterTheConnectedFlag)
{
    FrameServer server;
    server.greeting = {QStringLiteral(R"({"id":"stored-1"})"), QStringLiteral(R"({"id":"stored-2"})")};
    RelayClient client(quickOptions(server.address()));
    QList<QString> events;
    QObject::connect(&client, &RelayClient::connectionState, &client,
                     [&](bool up) { events.append(up ? QStringLiteral("up") : QStringLiteral("down")); });
    QObject::connect(&client, &RelayClient::messages, &client, [&](const protocol::Json &frame) {
        events.append(QString::fromStdString(frame.value("id", "")));
    });
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (QList<QString>{"up", "stored-1", "stored-2"}));
    client.disconnect();
}

// Closing from the server side counts as a loss: the client logs it, waits one delay, connects
// again, and emits true, false, true.
TEST(RelayClientSocket, RelayClosingTheSocketBringsAReconnect)
{
    FrameServer server;
    RelayClient client(quickOptions(server.address()));
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return server.latest() != nullptr; }));
    server.latest()->close();

    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2 && client.isConnected(); }));
    EXPECT_TRUE(logs.contains(QStringLiteral("WebSocket closed for user=u1")));
    EXPECT_TRUE(logs.contains(QStringLiteral("Scheduling reconnect in 0.15s for user=u1")));
    ASSERT_TRUE(waitUntil([&] { return spy.size() == 3; }));
    EXPECT_EQ(states(spy), (QList<bool>{true, false, true}));
    client.disconnect();
}

// A disconnect() from the client emits false at once and false again when the close completes, and
// it schedules no reconnect, so the server sees only one connection.
TEST(RelayClientSocket, DisconnectWhileConnectedStaysDown)
{
    FrameServer server;
    RelayClient client(quickOptions(server.address()));
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    ASSERT_TRUE(client.isConnected());
    client.disconnect();
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(waitUntil([&] { return logs.contains(QStringLiteral("WebSocket closed for user=u1")); }));
    QTest::qWait(kQuietMs);

    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("Scheduling reconnect")), 0);
    EXPECT_EQ(states(spy), (QList<bool>{true, false, false})); // disconnect, then the end notice
}

// After connect returns, exactly one retry is pending; disconnect must cancel it, so no
// "Reconnecting..." appears in three delays.
TEST(RelayClientSocket, DisconnectWhileWaitingCancelsTheRetry)
{
    RelayClient client(quickOptions(test::deadRelayAddress()));
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    ASSERT_EQ(logs.countStartingWith(QStringLiteral("Scheduling reconnect")), 1);
    client.disconnect();
    QTest::qWait(kQuietMs);
    EXPECT_EQ(logs.count(QStringLiteral("Reconnecting...")), 0);
}

// The catcher never answers the upgrade, so connect stays pending; a disconnect during that must
// end it with one false, no retry and no second request.
TEST(RelayClientSocket, DisconnectWhileOpeningLeavesItDown)
{
    test::HttpCatcher catcher;
    catcher.answer.hang = true;
    RelayClient client(quickOptions(catcher.address()));
    QSignalSpy spy(&client, &RelayClient::connectionState);
    LogCapture logs;
    auto opening = client.connect(QStringLiteral("u1"));
    ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() == 1; }));
    client.disconnect();
    QCoro::waitFor(std::move(opening));
    QTest::qWait(kQuietMs);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(states(spy), QList<bool>{false});
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("Scheduling reconnect")), 0);
    EXPECT_EQ(catcher.requests.size(), 1);
}

// With a 200 ms transfer timeout the unanswered upgrade fails once, logging the request line, and
// the retry shows up as the catcher's second request.
TEST(RelayClientSocket, HungUpgradeFailsAfterTheTimeoutAndRetries)
{
    test::HttpCatcher catcher;
    catcher.answer.hang = true;
    RelayClientOptions options = quickOptions(catcher.address());
    options.transferTimeout = std::chrono::milliseconds(200);
    RelayClient client(options);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    // The challenge the upgrade needs never comes.
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("ERROR: connect failed: GET ")), 1);
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("ERROR: connect failed: ")), 1);
    ASSERT_TRUE(waitUntil([&] { return catcher.requests.size() == 2; }));
    client.disconnect();
}

// The second connect replaces the retry pending for the first user: aaaa1111 connects and
// schedules once only, while bbbb2222 connects at least three times.
TEST(RelayClientSocket, ConnectForAnotherUserSupersedesThePendingRetry)
{
    RelayClient client(quickOptions(test::deadRelayAddress()));
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("aaaa1111")));
    QCoro::waitFor(client.connect(QStringLiteral("bbbb2222")));
    ASSERT_TRUE(waitUntil([&] { return logs.count(QStringLiteral("Reconnecting...")) >= 2; }));
    client.disconnect();

    EXPECT_EQ(logs.count(QStringLiteral("Connecting WebSocket for user=aaaa1111 ...")), 1);
    EXPECT_GE(logs.count(QStringLiteral("Connecting WebSocket for user=bbbb2222 ...")), 3);
    EXPECT_EQ(logs.count(QStringLiteral("Scheduling reconnect in 0.15s for user=aaaa1111")), 1);
}

// Connecting as another user closes the open socket quietly, with no closed log and no reconnect,
// and frames from the new socket still arrive.
TEST(RelayClientSocket, NewConnectReplacesTheOpenSocket)
{
    FrameServer server;
    RelayClient client(quickOptions(server.address()));
    QSignalSpy frames(&client, &RelayClient::messages);
    LogCapture logs;
    QCoro::waitFor(client.connect(QStringLiteral("u1")));
    ASSERT_TRUE(waitUntil([&] { return server.latest() != nullptr; }));
    QWebSocket *first = server.latest();
    QCoro::waitFor(client.connect(QStringLiteral("u2")));
    ASSERT_TRUE(client.isConnected());
    // The first socket is closed without counting as a loss.
    ASSERT_TRUE(waitUntil([&] { return server.connectionCount() == 2 && server.latest() != first; }));
    QTest::qWait(kQuietMs);
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("WebSocket closed")), 0);
    EXPECT_EQ(logs.countStartingWith(QStringLiteral("Scheduling reconnect")), 0);
    EXPECT_EQ(server.connectionCount(), 2);
    server.latest()->sendTextMessage(QStringLiteral(R"({"id":"m"})"));
    ASSERT_TRUE(waitUntil([&] { return frames.size() == 1; }));
    client.disconnect();
}

} // namespace
} // namespace corvane
