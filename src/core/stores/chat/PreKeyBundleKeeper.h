#pragma once

#include "stores/chat/LocalIdentity.h"
#include "stores/chat/OneTimePreKeys.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace corvane {

class CryptoFFI;
class RelayClient;
class SecureStorage;

// The user's pre-key bundle on the relay and the secrets behind it in the
// secure key store: the signed pre-key and the unused one-time pre-keys. A
// first start makes the bundle and uploads it; later starts upload it again
// when the relay has none, and with new one-time pre-keys when fewer than 5
// are left there.
class PreKeyBundleKeeper : public QObject {
    Q_OBJECT

public:
    // `identity`: the user's, as the sessions hold it (empty once logged out).
    PreKeyBundleKeeper(const CryptoFFI &crypto, SecureStorage &secure, RelayClient &relay,
                       const std::optional<LocalIdentity> &identity, QObject *parent = nullptr);

    // True when the relay was found holding the bundle with enough one-time
    // pre-keys (nothing to do).
    QCoro::Task<bool> ensure(QString userId);

    // The secrets an incoming pre-key message is opened with.
    QCoro::Task<std::optional<QString>> signedPreKeySecret();
    QCoro::Task<QList<OneTimePreKey>> oneTimePreKeys();
    // Replaces the stored one-time pre-keys (one was used up).
    QCoro::Task<> storeOneTimePreKeys(QList<OneTimePreKey> keys);

private:
    QCoro::Task<> generate(QString userId, QString signingPublic, QString signingSecret);
    QCoro::Task<bool> refresh(QString userId, QString signedPreKeySecret);
    // New one-time pre-keys, appended to `keys`; gives their public halves.
    QStringList addOneTimePreKeys(QList<OneTimePreKey> &keys) const;

    const CryptoFFI &m_crypto;
    SecureStorage &m_secure;
    RelayClient &m_relay;
    const std::optional<LocalIdentity> &m_identity;
};

} // namespace corvane
