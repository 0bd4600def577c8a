#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class AuthNotifier;

// The account as QML reads it. Only public values: the secret keys never
// become properties.
class AccountBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Account)
    QML_SINGLETON
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool registered READ registered NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString userId READ userId NOTIFY changed)
    Q_PROPERTY(QString publicKey READ publicKey NOTIFY changed)
    Q_PROPERTY(QString signingPublicKey READ signingPublicKey NOTIFY changed)
    // The invite string, or empty when there is no account.
    Q_PROPERTY(QString inviteString READ inviteString NOTIFY changed)

public:
    explicit AccountBridge(AuthNotifier &auth, QObject *parent = nullptr);
    static AccountBridge *create(QQmlEngine *, QJSEngine *);

    bool loaded() const;
    bool registered() const;
    QString displayName() const;
    QString userId() const;
    QString publicKey() const;
    QString signingPublicKey() const;
    QString inviteString() const;

Q_SIGNALS:
    void changed();

private:
    AuthNotifier &m_auth;
};

} // namespace corvane
