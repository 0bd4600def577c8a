#pragma once

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

class ChatNotifier;
class SettingsNotifier;

// Disappearing messages: while auto-delete is on, every message older than
// the chosen time leaves the chat store and the history file, once both are
// loaded, whenever the setting changes, and then at every tick (a minute).
class AutoDelete : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    AutoDelete(SettingsNotifier &settings, ChatNotifier &chat, Clock clock = {},
               std::chrono::milliseconds tick = std::chrono::minutes(1), QObject *parent = nullptr);

    // How long a message lives under this timer value ("5m", "1h", "24h",
    // "7d"); nothing for any other text.
    static std::optional<std::chrono::minutes> lifetimeOf(const QString &timer);

    // Removes what is due now; gives how many messages went.
    int purgeNow();
    // Only a process that may write the profile deletes (on by default);
    // switching it on purges at once.
    void setActive(bool active);

private:
    SettingsNotifier &m_settings;
    ChatNotifier &m_chat;
    Clock m_clock;
    QTimer m_tick;
    QString m_warnedTimer;
    bool m_active = true;
};

} // namespace corvane
