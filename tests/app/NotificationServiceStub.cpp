/*
 * Runs a private D-Bus session bus and a recording notification service for the notification
 * tests. PrivateBus starts its own dbus-daemon, reads the bus address the daemon prints, and hands
 * out named connections to that address; on destruction it drops those connections and then stops
 * the daemon. NotificationServiceStub exports its slots on one of those connections under the
 * freedesktop notification name, keeps every Notify call with the id it answered, and sends
 * ActionInvoked on the same connection. start must succeed before connect, and registerOn must
 * come before click.
 */
#include "NotificationServiceStub.h"

#include <QDBusMessage>

namespace corvane::test {

PrivateBus::~PrivateBus()
{
    // Each name handed out by connect is dropped from Qt's connection registry before the daemon
    // goes away.
    for (const QString &name : std::as_const(m_names)) {
        QDBusConnection::disconnectFromBus(name);
    }
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

bool PrivateBus::start()
{
    // --print-address=1 writes the bus address as one line to standard output; --nofork keeps the
    // daemon as the process QProcess watches.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(10000)) {
        return false;
    }
    // Output can come in pieces, so it waits until a whole line is buffered; ten seconds without
    // new data gives false.
    while (!m_daemon.canReadLine()) {
        if (!m_daemon.waitForReadyRead(10000)) {
            return false;
        }
    }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    return !m_address.isEmpty();
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    m_names.append(name);
    return QDBusConnection::connectToBus(m_address, name);
}

bool NotificationServiceStub::registerOn(QDBusConnection bus)
{
    m_bus = bus;
    return m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                QDBusConnection::ExportAllSlots) &&
           m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint NotificationServiceStub::Notify(const QString &appName, uint replacesId, const QString &, const QString &summary,
                                     const QString &body, const QStringList &actions, const QVariantMap &hints, int)
{
    // A replacing call is answered with the id it names; otherwise ids count up from 1. For
    // example, a first call gets 1, a call replacing 1 keeps 1, and the next new one gets 2.
    const uint id = replacesId != 0 ? replacesId : m_nextId++;
    m_calls.append(Call{appName, replacesId, summary, body, actions, hints, id});
    return id;
}

void NotificationServiceStub::click(uint id)
{
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                                     QStringLiteral("org.freedesktop.Notifications"),
                                                     QStringLiteral("ActionInvoked"));
    // The arguments are the notification id and the action key; "default" is the action the click
    // stands for.
    signal << id << QStringLiteral("default");
    // Sent on the connection given to registerOn; before that m_bus is a connection with an empty
    // name.
    m_bus.send(signal);
}

} // namespace corvane::test
