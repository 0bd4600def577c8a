/*
 * Drives the backup page and the recovery dialog over one ClientSession. showPhrase fills m_words
 * from the identity's two secret keys, or puts a reason in m_problem, and phraseChanged tells QML
 * about both. recover turns typed words and a password into four keys, then either installs them
 * at once or keeps them in m_pending and emits replaceAsked; replaceAccount or keepAccount answers
 * that question. install is a coroutine that sets busy, logs the other account out when replacing,
 * installs the keys, clears the phrase and goes online; while m_busy is set, recover and
 * replaceAccount do nothing.
 */
#include "BackupFlow.h"

#include "AppRoot.h"
#include "RecoveryMessages.h"
#include "crypto/CryptoError.h"
#include "crypto/CryptoFFI.h"
#include "i18n/S.h"
#include "logging/Log.h"
#include "session/ClientSession.h"

#include <QJSEngine>
#include <QRegularExpression>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("BackupScreen");

// Uses a CryptoError's message() in place of what(), so the crypto layer's own text is what gets
// logged and shown.
QString describe(const std::exception &e)
{
    if (const auto *crypto = dynamic_cast<const CryptoError *>(&e)) {
        return crypto->message();
    }
    return QString::fromUtf8(e.what());
}

} // namespace

BackupFlow::BackupFlow(ClientSession &session, S &texts, QObject *parent)
    : QObject(parent), m_session(session), m_texts(texts)
{
}

// QML singleton factory: it returns the instance AppRoot holds and marks it C++-owned, so the JS
// engine does not delete it.
BackupFlow *BackupFlow::create(QQmlEngine *, QJSEngine *)
{
    BackupFlow *flow = AppRoot::instance().backup();
    QJSEngine::setObjectOwnership(flow, QJSEngine::CppOwnership);
    return flow;
}

void BackupFlow::showPhrase()
{
    // Old words and problem are cleared first, so an identity with no secret keys at all ends with
    // both empty.
    m_words.clear();
    m_problem.clear();
    const AuthState &me = m_session.auth.state();
    if (me.x25519SecretKey && !me.ed25519SecretKey) {
        // Moved from a version that kept no signing key: never had a phrase.
        m_problem = m_texts.phraseUnavailable();
    } else if (me.x25519SecretKey && me.ed25519SecretKey) {
        try {
            m_words = m_session.crypto.deriveMnemonic(*me.x25519SecretKey, *me.ed25519SecretKey);
        } catch (const std::exception &e) {
            const QString error = describe(e);
            log(kComponent, QStringLiteral("deriveMnemonic error: ") + error);
            // When the library reports a key not made from a recovery seed, the user gets the same
            // translated text as for a missing signing key; any other error is shown as given.
            m_problem = error.contains(QLatin1String("not made from a recovery seed")) ? m_texts.phraseUnavailable()
                                                                                        : error;
        }
    }
    Q_EMIT phraseChanged();
}

void BackupFlow::forgetPhrase()
{
    m_words.clear();
    m_problem.clear();
    Q_EMIT phraseChanged();
}

void BackupFlow::copyPhrase()
{
    if (!m_words.isEmpty()) {
        m_clipboard.copy(m_words.join(u' '));
    }
}

void BackupFlow::recover(const QString &wordsText, const QString &password)
{
    if (m_busy) {
        return;
    }
    // Drops keys left from an earlier unanswered question, so replaceAccount can only install keys
    // from the latest recover().
    m_pending.reset();
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // An empty field gives one empty word, which the library refuses.
    const QStringList words = wordsText.trimmed().split(blanks);
    // The number of words typed: "   " gives 0 instead of the single empty word split() yields,
    // and "a  b\tc" gives 3. It goes with the error to recoveryFailureText.
    const qsizetype given = wordsText.trimmed().isEmpty() ? 0 : words.size();
    Keys keys;
    try {
        const CryptoMap secrets = m_session.crypto.recoverFromMnemonic(words, password);
        keys.x25519Secret = secrets.value(QStringLiteral("x25519_secret"));
        keys.ed25519Secret = secrets.value(QStringLiteral("ed25519_secret"));
        const CryptoMap publics = m_session.crypto.derivePublicKeys(keys.x25519Secret, keys.ed25519Secret);
        keys.x25519Public = publics.value(QStringLiteral("x25519_public"));
        keys.ed25519Public = publics.value(QStringLiteral("ed25519_public"));
    } catch (const std::exception &e) {
        Q_EMIT failed(recoveryFailureText(m_texts, given, describe(e)));
        return;
    }
    const std::optional<QString> current = m_session.auth.state().userId;
    // The recovered account's id is the first eight characters of its x25519 public key, compared
    // with the current userId.
    const QString recoveredId = keys.x25519Public.left(8);
    // Only a present identity with a different user id asks first; with no identity, or with the
    // same account, the keys are installed without a logout.
    if (m_session.hasIdentity() && current && *current != recoveredId) {
        m_pending = keys;
        Q_EMIT replaceAsked(m_texts.recoveryOtherAccount().arg(recoveredId, *current));
        return;
    }
    install(keys, false);
}

void BackupFlow::replaceAccount()
{
    if (!m_pending || m_busy) {
        return;
    }
    // Copied out before reset(), which destroys the optional's contents.
    const Keys keys = *m_pending;
    m_pending.reset();
    install(keys, true);
}

void BackupFlow::keepAccount()
{
    m_pending.reset();
}

void BackupFlow::setBusy(bool busy)
{
    m_busy = busy;
    Q_EMIT busyChanged();
}

// Keys is taken by value so the coroutine frame holds its own copy across each co_await.
QCoro::Task<> BackupFlow::install(Keys keys, bool replacing)
{
    setBusy(true);
    const QString name = m_texts.recoveredUser();
    try {
        if (replacing) {
            // The other account's chats, sessions and settings go with it.
            auto erasing = m_session.logout();
            // The logout is awaited to its end before the new keys are installed, so the two steps
            // never overlap.
            co_await erasing;
        }
        auto installing =
            m_session.auth.recoverFromKeys(name, keys.ed25519Public, keys.ed25519Secret, keys.x25519Public,
                                           keys.x25519Secret);
        co_await installing;
    } catch (const std::exception &e) {
        // Busy is cleared before failed() is emitted, so the dialog can be used again when it
        // reacts.
        setBusy(false);
        Q_EMIT failed(m_texts.recoveryError() + QStringLiteral(": ") + describe(e));
        co_return;
    }
    forgetPhrase();
    setBusy(false);
    Q_EMIT recovered();
    // The relay may still hand out the bundle of the installation this
    // identity had before, whose secrets are gone: going online registers
    // the identity again and uploads a fresh bundle, so that contacts' new
    // sessions reach this one.
    auto connecting = m_session.goOnline();
    co_await connecting;
}

} // namespace corvane
