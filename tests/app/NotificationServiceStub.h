#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace corvane::test {

// A session bus of the test's own: a dbus-daemon started for the test.
class PrivateBus {
public:
    ~PrivateBus();
    // Starts the daemon; false when it cannot be started.
    bool start();
    // A new connection to the bus under this name.
    QDBusConnection connect(const QString &name);

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

// The freedesktop notification service as far as the client uses it: it
// records every Notify and can click a notification.
class NotificationServiceStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString appName;
        uint replacesId = 0;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        uint id = 0; // what the service answered
    };

    // Registers the service on this connection.
    bool registerOn(QDBusConnection bus);
    const QList<Call> &calls() const { return m_calls; }
    // The user clicks the notification: its default action.
    void click(uint id);

public Q_SLOTS:
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("actions")}; }
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout);

private:
    QDBusConnection m_bus{QString()};
    QList<Call> m_calls;
    uint m_nextId = 1;
};

} // namespace corvane::test
