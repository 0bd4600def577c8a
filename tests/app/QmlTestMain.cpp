// Runs the Qt Quick tests of the screens (tests/app/qml) over a real client
// session in a temporary profile: a registered account with a few chats and
// no relay to reach. The tests open the app's own window (Main.qml) and act on
// it with keys and clicks.

#include "AppRoot.h"
#include "crypto/CryptoFFI.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"
#include "stores/SendModeNotifier.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <qcoro/qcorotask.h>

#include <memory>

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

namespace corvane {

// What a test needs beside the screens: the stores' state, and the send mode
// that the settings screen would set.
class QmlTestSupport : public QObject {
    Q_OBJECT
public:
    // The number of messages stored in a chat.
    Q_INVOKABLE int messageCount(const QString &chatId) const
    {
        return int(m_root->session().chat.state().messages.value(chatId).size());
    }
    // The text of the chat's newest message (empty when there is none).
    Q_INVOKABLE QString newestText(const QString &chatId) const
    {
        const auto list = m_root->session().chat.state().messages.value(chatId);
        return list.isEmpty() ? QString() : list.last().text().value_or(QString());
    }
    // "enter" or "ctrlEnter".
    Q_INVOKABLE void setSendMode(const QString &mode)
    {
        m_root->sendMode().setMode(mode == QLatin1String("ctrlEnter") ? SendMode::ctrlEnter : SendMode::enter);
    }
    // A direct chat with a key of 64 times `keyChar`; gives its id.
    Q_INVOKABLE QString addChat(const QString &name, const QString &keyChar)
    {
        return m_root->session().chat.addChat(name, QString(64, keyChar.at(0)));
    }
    // A message from the contact with a key of 64 times `keyChar`, received
    // as the relay hands it over, written `daysAgo` days before now. Its
    // ciphertext opens with no session, so it is kept without a text. Gives
    // the chat's id.
    Q_INVOKABLE QString receiveOld(const QString &keyChar, const QString &id, int daysAgo)
    {
        const QString key(64, keyChar.at(0));
        protocol::Json frame = protocol::Json::object();
        frame["type"] = "message";
        frame["id"] = id.toStdString();
        frame["sender_pk"] = key.toStdString();
        frame["ciphertext"] = "0011";
        frame["nonce"] = "00";
        frame["timestamp"] = QDateTime::currentDateTime().addDays(-daysAgo).toMSecsSinceEpoch();
        Q_EMIT m_root->session().chat.relay().messages(frame);
        return key.left(8);
    }
    Q_INVOKABLE bool hasChat(const QString &chatId) const
    {
        return m_root->session().chat.state().findChat(chatId) != nullptr;
    }
    // Where tests save screenshots (CORVANE_SHOTS_DIR), or empty: none are saved.
    Q_INVOKABLE QString shotsDir() const { return qEnvironmentVariable("CORVANE_SHOTS_DIR"); }

public Q_SLOTS:
    void applicationAvailable()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        static const CryptoFFI crypto({QStringLiteral(REAL_CRYPTO_PATH)});
        const Profile profile = Profile::inDirectory(m_dir.path());
        auto session = std::make_unique<ClientSession>(profile, RelayAddress{QStringLiteral("127.0.0.1"), 1}, crypto,
                                                       std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        QCoro::waitFor(session->load());
        QCoro::waitFor(session->auth.registerAccount(QStringLiteral("Ada")));
        m_root = std::make_unique<AppRoot>(std::move(session));
        QCoro::waitFor(m_root->session().chat.settle());
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        m_root->setEngine(engine);
        engine->rootContext()->setContextProperty(QStringLiteral("support"), this);
    }

    void cleanupTestCase()
    {
        QCoro::waitFor(m_root->session().chat.settle());
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<AppRoot> m_root;
};

} // namespace corvane

QUICK_TEST_MAIN_WITH_SETUP(corvane_screens, corvane::QmlTestSupport)

#include "QmlTestMain.moc"
