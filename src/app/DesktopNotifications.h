#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace corvane {

class ChatNotifier;
class Message;
class S;
class SettingsNotifier;

// Received messages as desktop notifications, through the freedesktop
// notification service (org.freedesktop.Notifications) on the session bus.
//
// One notification per chat: a later message replaces it. The title is the
// chat's name; the body is the text when previews are on, else a neutral
// line. Sound on asks for the "message-new-instant" sound, off for none.
// Clicking it (the default action) reports the chat. A muted chat raises
// none. Without a bus or a service the app goes on without notifications,
// saying so in one log line.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    // inView: whether a chat is open in the focused window (its messages
    // then raise no notification).
    DesktopNotifications(ChatNotifier &chat, SettingsNotifier &settings, const S &texts, QDBusConnection bus,
                         std::function<bool(const QString &chatId)> inView, QObject *parent = nullptr);

Q_SIGNALS:
    // The user clicked the notification of this chat.
    void chatActivated(const QString &chatId);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &action);
    void onClosed(uint id, uint reason);

private:
    struct Pending {
        QString title;
        QString body;
        QVariantMap hints;
    };
    void received(const Message &message);
    void send(const QString &chatId, const Pending &notification);
    void unavailable();

    ChatNotifier &m_chat;
    SettingsNotifier &m_settings;
    const S &m_texts;
    QDBusConnection m_bus;
    std::function<bool(const QString &)> m_inView;
    // The notification on show for each chat, by the service's id.
    QHash<QString, uint> m_shown;
    // A chat whose notification is on its way: its newest message waits
    // for the id to replace.
    QHash<QString, Pending> m_waiting;
    QHash<QString, bool> m_sending;
    bool m_warned = false;
    // The service shows markup in bodies: received text is escaped, so it
    // cannot bring in links or pictures. Assumed until the service answers.
    bool m_bodyMarkup = true;
};

} // namespace corvane
