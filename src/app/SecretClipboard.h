#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>

namespace corvane {

// Puts a secret on the system clipboard for a while: once the time is up,
// or when this object goes, the clipboard is cleared if it still holds that
// secret (anything copied since is left alone). Only a hash of the secret is
// kept meanwhile.
class SecretClipboard : public QObject {
    Q_OBJECT
public:
    explicit SecretClipboard(int lifetimeMs = 60'000, QObject *parent = nullptr);
    ~SecretClipboard() override;

    void copy(const QString &secret);
    void setLifetime(int milliseconds) { m_timer.setInterval(milliseconds); }

Q_SIGNALS:
    // The time is up (whether or not the clipboard still held the secret).
    void expired();

private:
    void clearIfStillHeld();

    QTimer m_timer;
    QByteArray m_hash;
};

} // namespace corvane
