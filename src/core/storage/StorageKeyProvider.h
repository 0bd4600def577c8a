#pragma once

#include "storage/StorageKey.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace corvane {

class Profile;

// Hands out the storage key, creating it on first use.
class StorageKeyProvider {
public:
    virtual ~StorageKeyProvider() = default;
    // The key, or nullptr when none can be had (the reason is logged).
    virtual QCoro::Task<std::shared_ptr<const StorageKey>> key() = 0;
};

// The key in a file readable only by the user (mode 0600, folder 0700). A file
// of the wrong size is moved aside (kept) and a new key made.
class KeyFileKeyProvider : public StorageKeyProvider {
public:
    explicit KeyFileKeyProvider(QString path);
    QCoro::Task<std::shared_ptr<const StorageKey>> key() override;
    std::shared_ptr<const StorageKey> loadOrCreate();

private:
    QString path_;
};

// The key in the desktop's secret service (through QtKeychain).
class SecretServiceKeyProvider : public StorageKeyProvider {
public:
    enum class Outcome {
        found,       // the key was there, or was created and stored
        unavailable, // no secret service answered
        refused,     // a service answered but would not give or keep the key
    };
    struct Result {
        Outcome outcome = Outcome::unavailable;
        std::shared_ptr<const StorageKey> key;
        QString error;
    };

    static const QString kDefaultService;
    static const QString kDefaultEntry;

    explicit SecretServiceKeyProvider(QString service = kDefaultService, QString entry = kDefaultEntry);
    QCoro::Task<std::shared_ptr<const StorageKey>> key() override;
    QCoro::Task<Result> fetch();
    // Deletes the entry; for tests and uninstalling.
    QCoro::Task<bool> forget();

private:
    QString service_;
    QString entry_;
};

// The app's choice: a key file already in the profile's config folder keeps
// being used; otherwise the secret service when one answers; otherwise a new
// key file, announced once per run with a WARNING line. A new key is never
// made while the secure key store holds sealed entries (their key is then in
// a secret service that failed to answer): that is an ERROR and no key.
class DefaultKeyProvider : public StorageKeyProvider {
public:
    explicit DefaultKeyProvider(const Profile &profile);
    // For tests: another secret service entry than the app's.
    DefaultKeyProvider(const Profile &profile, QString service, QString entry);
    QCoro::Task<std::shared_ptr<const StorageKey>> key() override;

private:
    QString keyFilePath_;
    QString secureStoragePath_;
    QString service_;
    QString entry_;
};

// True when the secure key store file at `path` holds at least one sealed value.
bool holdsSealedEntries(const QString &path);

} // namespace corvane
