// Desktop notifications of messages received through the real relay, sent
// to a notification service of the test's own on a private session bus.

#include "ChatRelayFixture.h"
#include "DesktopNotifications.h"
#include "NotificationServiceStub.h"
#include "i18n/S.h"
#include "storage/StorageTestSupport.h"
#include "stores/SettingsNotifier.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::testing;

namespace {

class NotificationsTest : public ChatRelayFixture {
protected:
    void SetUp() override
    {
        // The fixture's own setup runs first, then the bus; a failing daemon start stops the test
        // here.
        ChatRelayFixture::SetUp();
        ASSERT_TRUE(bus.start()) << "dbus-daemon could not be started";
        a = makeClient(dirA);
        b = makeClient(dirB);
        toB = addContact(*a, *b);
        toA = a->identity.userId;
        // The settings work on b's preferences, so b is the side that receives and notifies.
        settings = std::make_unique<SettingsNotifier>(b->prefs());
        // Waits for the stored settings to load, so later switch changes are not overwritten by
        // the load.
        ASSERT_TRUE(waitUntil([&] { return settings->isLoaded(); }));
    }

    void TearDown() override
    {
        // Reset in order of dependence: the notifier uses b's chat and the settings, and the
        // settings use b's preferences.
        notifications.reset();
        settings.reset();
        b.reset();
        a.reset();
    }

    void watch(QDBusConnection connection)
    {
        // The lambda reads inView at each call, so a test can set or clear the chat in view
        // between sends.
        notifications = std::make_unique<DesktopNotifications>(
            b->chat(), *settings, texts, connection, [this](const QString &chatId) { return chatId == inView; });
    }

    // a sends; b has it stored, and has told of it, once this returns.
    void sendToB(const QString &text)
    {
        // The spy exists before the send, so the signal cannot pass unseen.
        QSignalSpy received(&b->chat(), &ChatNotifier::messageReceived);
        ASSERT_TRUE(a->send(toB, text));
        ASSERT_TRUE(waitUntil([&] { return received.count() == 1; }));
    }

    test::PrivateBus bus;
    S texts{QStringLiteral("en")};
    std::unique_ptr<ChatClient> a;
    std::unique_ptr<ChatClient> b;
    QString toB;
    QString toA;
    QString inView;
    std::unique_ptr<SettingsNotifier> settings;
    std::unique_ptr<DesktopNotifications> notifications;
};

TEST_F(NotificationsTest, OneNotificationPerChatFollowsTheSwitchesAndItsClickOpensTheChat)
{
    test::NotificationServiceStub service;
    ASSERT_TRUE(service.registerOn(bus.connect(QStringLiteral("service"))));
    watch(bus.connect(QStringLiteral("client")));

    sendToB(QStringLiteral("hello"));
    ASSERT_TRUE(waitUntil([&] { return service.calls().size() == 1; }));
    const test::NotificationServiceStub::Call first = service.calls().at(0);
    EXPECT_EQ(first.appName, QStringLiteral("Corvane"));
    // The title is the chat's name as b stores it.
    EXPECT_EQ(first.summary, b->state().findChat(toA)->name());
    EXPECT_EQ(first.body, QStringLiteral("hello"));
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(first.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    EXPECT_FALSE(first.hints.contains(QStringLiteral("suppress-sound")));
    EXPECT_TRUE(first.actions.contains(QStringLiteral("default")));

    // The next message of the chat replaces it; preview and sound off.
    settings->setNotifications(false, std::nullopt, false);
    sendToB(QStringLiteral("secret text"));
    ASSERT_TRUE(waitUntil([&] { return service.calls().size() == 2; }));
    const test::NotificationServiceStub::Call second = service.calls().at(1);
    // Same chat, so the new call replaces the first notification by its id.
    EXPECT_EQ(second.replacesId, first.id);
    // With the preview off, the body is the generic English text.
    EXPECT_EQ(second.body, QStringLiteral("New message"));
    EXPECT_EQ(second.hints.value(QStringLiteral("suppress-sound")).toBool(), true);
    EXPECT_FALSE(second.hints.contains(QStringLiteral("sound-name")));

    // Open in the focused window: nothing. The next one after it shows
    // that none was raised in between.
    settings->setNotifications(true, std::nullopt, true);
    inView = toA;
    sendToB(QStringLiteral("seen on screen"));
    // Cleared only after b has told of the message, so that message counted as in view.
    inView.clear();
    sendToB(QStringLiteral("after"));
    ASSERT_TRUE(waitUntil([&] { return service.calls().size() >= 3; }));
    // Waiting for at least three, then requiring exactly three, shows the message in view raised
    // nothing.
    ASSERT_EQ(service.calls().size(), 3);
    EXPECT_EQ(service.calls().at(2).body, QStringLiteral("after"));

    QSignalSpy activated(notifications.get(), &DesktopNotifications::chatActivated);
    // The click comes from the service's connection; the notifier maps the id back to its chat.
    service.click(service.calls().at(2).id);
    ASSERT_TRUE(waitUntil([&] { return activated.count() == 1; }));
    EXPECT_EQ(activated.at(0).at(0).toString(), toA);
}

TEST_F(NotificationsTest, WithoutAServiceTheAppGoesOnWithOneLogLine)
{
    LogCapture logs;
    const auto notificationLines = [&] { return logs.lines().filter(QStringLiteral("[Notifications]")); };
    // No service is registered on this bus, so each Notify fails.
    watch(bus.connect(QStringLiteral("client")));
    sendToB(QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return notificationLines().size() == 1; }));
    sendToB(QStringLiteral("two"));
    // Delivery goes on even though notifying failed.
    EXPECT_TRUE(b->received(toA).contains(QStringLiteral("two")));
    // Given time for the second attempt's answer: still the one line.
    waitUntil([] { return false; }, 500);
    EXPECT_EQ(notificationLines().size(), 1) << logs.joined().toStdString();
}

} // namespace
