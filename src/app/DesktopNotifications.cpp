/*
 * Turns received messages into freedesktop desktop notifications over D-Bus, one per chat.
 * received builds the title, body and hints and either calls Notify at once or parks the
 * notification while an earlier Notify for that chat is unanswered; each reply records the
 * service's id in m_shown, so the next notification of that chat replaces it. The service's
 * ActionInvoked and NotificationClosed signals are matched against m_shown to report a click or to
 * forget a closed one. Any failure logs a single warning and the rest keeps running.
 */
#include "DesktopNotifications.h"

#include "i18n/S.h"
#include "logging/Log.h"
#include "stores/SettingsNotifier.h"
#include "stores/chat/ChatNotifier.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace corvane {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

} // namespace

DesktopNotifications::DesktopNotifications(ChatNotifier &chat, SettingsNotifier &settings, const S &texts,
                                           QDBusConnection bus, std::function<bool(const QString &)> inView,
                                           QObject *parent)
    : QObject(parent), m_chat(chat), m_settings(settings), m_texts(texts), m_bus(std::move(bus)),
      m_inView(std::move(inView))
{
    // Without a bus no message handler or signal is connected, so the object stays inert.
    if (!m_bus.isConnected()) {
        unavailable();
        return;
    }
    connect(&m_chat, &ChatNotifier::messageReceived, this, &DesktopNotifications::received);
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onClosed(uint, uint)));
    // The capabilities answer decides whether bodies need HTML escaping; until it arrives escaping
    // is assumed.
    const QDBusMessage capabilities =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(capabilities), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QStringList> reply = *done;
        if (!reply.isError()) {
            m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        } else if (reply.error().type() == QDBusError::ServiceUnknown) {
            unavailable();
        }
    });
}

void DesktopNotifications::unavailable()
{
    if (!m_warned) {
        m_warned = true;
        log(QStringLiteral("Notifications"),
            QStringLiteral("WARNING: no notification service on the session bus; going on without desktop notifications"));
    }
}

void DesktopNotifications::received(const Message &message)
{
    const QString chatId = message.chatId();
    // A chat the user is looking at raises nothing.
    if (m_inView && m_inView(chatId)) {
        return;
    }
    const Chat *chat = m_chat.state().findChat(chatId);
    if (chat && chat->isMuted()) {
        return;
    }
    const SettingsState &settings = m_settings.state();
    Pending notification;
    // A chat the store does not know shows its id as the title.
    notification.title = chat ? chat->name() : chatId;
    const QString neutral = m_texts.t(QStringLiteral("notificationNewMessage"));
    // With previews off, or a message without text, the body is the translated neutral line.
    notification.body = settings.notificationsPreview ? message.text().value_or(neutral) : neutral;
    if (m_bodyMarkup) {
        notification.body = notification.body.toHtmlEscaped();
    }
    if (settings.notificationsSound) {
        notification.hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    } else {
        notification.hints.insert(QStringLiteral("suppress-sound"), true);
    }
    notification.hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    notification.hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("corvane"));
    // A Notify for this chat is still unanswered, so its id to replace is unknown; a newer message
    // overwrites the parked one, so only the newest is shown.
    if (m_sending.value(chatId)) {
        m_waiting.insert(chatId, notification); // goes once the id to replace is known
        return;
    }
    send(chatId, notification);
}

void DesktopNotifications::send(const QString &chatId, const Pending &notification)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    const QStringList actions{kDefaultAction, m_texts.t(QStringLiteral("openChat"))};
    // The arguments follow the Notify signature: replaces id 0, when the chat has none shown, asks
    // for a new notification, and an expiry of -1 leaves the timeout to the service.
    call << QStringLiteral("Corvane") << m_shown.value(chatId, 0u) << QStringLiteral("corvane") << notification.title
         << notification.body << actions << notification.hints << qint32(-1);
    m_sending.insert(chatId, true);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, chatId](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        // Cleared before the parked notification is sent, since send marks the chat as sending
        // again.
        m_sending.remove(chatId);
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError()) {
            unavailable();
        } else {
            // On an error the previous id stays, so the parked one below replaces the old
            // notification if there was one.
            m_shown.insert(chatId, reply.value());
        }
        if (m_waiting.contains(chatId)) {
            send(chatId, m_waiting.take(chatId));
        }
    });
}

void DesktopNotifications::onActionInvoked(uint id, const QString &action)
{
    if (action != kDefaultAction) {
        return;
    }
    // Ids are searched by value; the first chat holding the clicked id is reported.
    for (auto it = m_shown.cbegin(); it != m_shown.cend(); ++it) {
        if (it.value() == id) {
            Q_EMIT chatActivated(it.key());
            return;
        }
    }
}

// Forgetting the id makes the next message of that chat open a new notification instead of
// replacing one that is gone.
void DesktopNotifications::onClosed(uint id, uint)
{
    for (auto it = m_shown.begin(); it != m_shown.end(); ++it) {
        if (it.value() == id) {
            m_shown.erase(it);
            return;
        }
    }
}

} // namespace corvane
