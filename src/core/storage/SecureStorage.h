#pragma once

#include "storage/SerialQueue.h"
#include "storage/StorageKeyProvider.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace corvane {

class Profile;

// The client's store of secrets (identity keys, pre-key secrets, ratchet
// states): one JSON object in the profile's documents folder,
// "corvane_secure_storage.json", whose members are the entries and whose
// values are sealed with the per-user storage key before they are written
// (format in DataProtection.h). It keeps no cache: every operation reads the
// file afresh.
//
// Operations run one at a time in the order they were asked, so writes by
// callers that do not await each other are never lost. The file is replaced
// atomically; a damaged file is moved aside (kept) before a write replaces it.
// Values are never written in the clear; entries in the clear found in an
// older file are read as they are and sealed at the next write.
class SecureStorage : public QObject {
    Q_OBJECT
public:
    // Without a key provider: DefaultKeyProvider (secret service, else a key
    // file in the profile's config folder).
    explicit SecureStorage(const Profile &profile, std::unique_ptr<StorageKeyProvider> keys = nullptr,
                           QObject *parent = nullptr);
    ~SecureStorage() override;

    // The stored text, or nothing when the entry is missing, the file is
    // missing or damaged, or the value cannot be unsealed here.
    QCoro::Task<std::optional<QString>> read(QString key);
    // Stores `value` under `key`. Failures are logged (never the value) and not
    // raised: the file then keeps its previous content.
    QCoro::Task<> write(QString key, QString value);
    // Removes the entries (those present); the file is rewritten only when it
    // held one. False when it could not be rewritten (logged).
    QCoro::Task<bool> remove(QStringList keys);
    // Deletes the file, and nothing else.
    QCoro::Task<> deleteAll();

    const QString &filePath() const { return path_; }

    // The storage key that seals the entries, for other stores of this
    // profile that seal their data with it (the chat history). Nothing when no
    // key can be had (the reason is logged).
    QCoro::Task<std::shared_ptr<const StorageKey>> sealingKey();

    // The app-wide store for Profile::app().
    static SecureStorage &instance();

private:
    QCoro::Task<std::shared_ptr<const StorageKey>> storageKey();

    QString path_;
    std::unique_ptr<StorageKeyProvider> keys_;
    std::shared_ptr<const StorageKey> key_;
    bool damageReported_ = false;
    SerialQueue queue_{this};
};

} // namespace corvane
