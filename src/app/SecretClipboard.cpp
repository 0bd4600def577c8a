/*
 * Puts a secret on the clipboard for a limited time and keeps only its SHA-256 hash. copy() stores
 * that hash and restarts the single-shot timer, so a second copy replaces both the hash and the
 * countdown. The timeout, or destruction while the timer still runs, calls clearIfStillHeld().
 */
#include "SecretClipboard.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QGuiApplication>

namespace corvane {
namespace {

QByteArray hashOf(const QString &text)
{
    return QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
}

} // namespace

SecretClipboard::SecretClipboard(int lifetimeMs, QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(lifetimeMs);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        clearIfStillHeld();
        Q_EMIT expired();
    });
}

SecretClipboard::~SecretClipboard()
{
    if (m_timer.isActive()) {
        clearIfStillHeld();
    }
}

void SecretClipboard::copy(const QString &secret)
{
    m_hash = hashOf(secret);
    QGuiApplication::clipboard()->setText(secret);
    m_timer.start();
}

void SecretClipboard::clearIfStillHeld()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    // The clipboard is cleared only when the hash of its current text equals the stored hash. The
    // stored hash is then emptied, so a later call changes nothing.
    if (!m_hash.isEmpty() && hashOf(clipboard->text()) == m_hash) {
        clipboard->clear();
    }
    m_hash.clear();
}

} // namespace corvane
