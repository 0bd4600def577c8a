/*
 * Drives the registration screen's sequence and exposes it to QML through busy, progress,
 * statusText and errorText, all announced by one stateChanged signal. start() trims the name and
 * checks it, then launches the run() coroutine. run() walks five timed progress steps and then
 * awaits account creation through the session's auth object. If that throws, it sets the error,
 * resets the bar and clears busy. Otherwise it shows three more timed steps, awaits goOnline(),
 * clears busy and emits finished.
 */
#include "RegistrationFlow.h"

#include "AppRoot.h"
#include "crypto/CryptoError.h"
#include "i18n/S.h"
#include "logging/Log.h"
#include "session/ClientSession.h"
#include "stores/IdentityClaim.h"

#include <QJSEngine>

#include <qcoro/qcorotimer.h>

#include <chrono>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("RegistrationScreen");

// A CryptoError supplies its own message; any other exception gives its what() text, decoded as
// UTF-8.
QString describe(const std::exception &e)
{
    if (const auto *crypto = dynamic_cast<const CryptoError *>(&e)) {
        return crypto->message();
    }
    return QString::fromUtf8(e.what());
}

} // namespace

RegistrationFlow::RegistrationFlow(ClientSession &session, S &texts, QObject *parent)
    : QObject(parent), m_session(session), m_texts(texts)
{
}

// The QML singleton factory hands out the instance the app root already holds. Setting C++
// ownership keeps the JS engine from deleting that object when it collects garbage.
RegistrationFlow *RegistrationFlow::create(QQmlEngine *, QJSEngine *)
{
    RegistrationFlow *flow = AppRoot::instance().registration();
    QJSEngine::setObjectOwnership(flow, QJSEngine::CppOwnership);
    return flow;
}

void RegistrationFlow::start(const QString &displayName)
{
    const QString name = displayName.trimmed();
    // The busy check stops a second press from starting a parallel run. run() sets m_busy before
    // its first co_await, so a call made while the steps are pausing returns here.
    if (name.isEmpty() || m_busy) {
        return;
    }
    run(name);
}

// Status and progress always change together, and the single stateChanged makes QML re-read all
// four properties.
void RegistrationFlow::show(const QString &status, double progress)
{
    m_status = status;
    m_progress = progress;
    Q_EMIT stateChanged();
}

QCoro::Task<> RegistrationFlow::run(QString name)
{
    using std::chrono::milliseconds;
    // Clearing the error and the status lets a retry after a failure start from a blank form.
    m_busy = true;
    m_error.clear();
    show(QString(), 0);

    // The step texts are chosen once, in the language of the moment.
    const std::pair<QString, double> steps[] = {
        {m_texts.generatingIdentity(), 0.15}, {m_texts.generatingPreKey(), 0.35}, {m_texts.initializingAccount(), 0.55},
        {m_texts.uploadingKeys(), 0.75},      {m_texts.connectingRelay(), 1.0},
    };
    const QString registering = m_texts.registeringIdentity();
    const QString uploading = m_texts.uploadingKeys();
    const QString done = m_texts.done();
    const QString failed = m_texts.t(QStringLiteral("accountCreationFailed"));
    // With the default 300 ms pause, the five steps take 1.5 s and the bar reaches 1.0 before the
    // account is created. After success the bar drops back to 0.55.
    for (const auto &[text, value] : steps) {
        co_await QCoro::sleepFor(milliseconds(m_stepPause));
        show(text, value);
    }

    try {
        // Each new identity is registered (and bound) on the relay before it is
        // stored; one whose user id is taken there is replaced by another.
        auto creating =
            m_session.auth.registerAccount(name, relayIdentityClaim(m_session.crypto, m_session.relayOptions()));
        // The task is kept in a local and then awaited; a throw from it lands in the catch below.
        co_await creating;
    } catch (const std::exception &e) {
        // The store has logged the cause; the form becomes usable again.
        m_error = failed + QStringLiteral(": ") + describe(e);
        m_busy = false;
        show(QString(), 0);
        co_return;
    }

    show(registering, 0.55);
    // Two thirds of the pause with integer division: 300 ms gives 200 ms, and 1 ms gives 0.
    co_await QCoro::sleepFor(milliseconds(m_stepPause * 2 / 3));
    // The auth state is read right after registration and logged later, with the public key cut to
    // its first 12 characters.
    const AuthState me = m_session.auth.state();
    log(kComponent, QStringLiteral("Identity registered on server"));
    show(uploading, 0.85);
    co_await QCoro::sleepFor(milliseconds(m_stepPause * 2 / 3));
    show(done, 1.0);
    co_await QCoro::sleepFor(milliseconds(m_stepPause));
    log(kComponent, QStringLiteral("Auth state after register: userId=") + me.userId.value_or(QString()) +
                        QStringLiteral(", pk=") + me.x25519PublicKey.value_or(QString()).left(12) +
                        QStringLiteral("..."));
    // busy stays true until the relay connection is awaited, so finished is emitted only after
    // goOnline() has returned.
    auto connecting = m_session.goOnline();
    co_await connecting;
    log(kComponent, QStringLiteral("Relay connection established"));
    m_busy = false;
    Q_EMIT stateChanged();
    Q_EMIT finished();
}

} // namespace corvane
