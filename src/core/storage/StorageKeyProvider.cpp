/*
 * Supplies the storage key from a key file, from the desktop secret service through QtKeychain, or
 * by choosing between the two. KeyFileKeyProvider reads a key of exactly kSize bytes or writes a
 * new random one. SecretServiceKeyProvider reads its entry and creates and stores a new key only
 * when the service answers that none exists. DefaultKeyProvider uses an existing key file, then
 * the secret service, and makes a new key file only when the service is unavailable and the store
 * holds no sealed entries. Key bytes copied into QByteArrays are wiped after use.
 */
#include "storage/StorageKeyProvider.h"

#include "logging/Log.h"
#include "storage/AtomicFile.h"
#include "storage/DataProtection.h"
#include "storage/MoveAside.h"
#include "storage/Profile.h"

#include "storage/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>
#include <sodium.h>

#include <chrono>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("SecureStorage");

// A keychain prompt (unlocking the keyring) may keep the user a while.
constexpr std::chrono::seconds kSecretServiceTimeout{120};

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    }
}

struct JobDeleter {
    // deleteLater() frees the job from the event loop rather than inside the coroutine that was
    // just resumed by its finished signal.
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
template <typename J> using JobPtr = std::unique_ptr<J, JobDeleter>;

// Runs a keychain job and waits for it. False when it timed out.
QCoro::Task<bool> run(QKeychain::Job *job)
{
    // Without auto-delete the job survives finished(), so the caller can still read error() and
    // the data afterwards; JobPtr frees it.
    job->setAutoDelete(false);
    job->setInsecureFallback(false); // never a plain-text settings file
    // Started from the event loop, so the wait below is in place even if the
    // job finishes at once.
    QMetaObject::invokeMethod(job, &QKeychain::Job::start, Qt::QueuedConnection);
    // qCoro with a timeout gives an empty optional when finished() does not arrive within
    // kSecretServiceTimeout.
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, kSecretServiceTimeout);
    co_return finished.has_value();
}

bool meansNoService(QKeychain::Error error)
{
    // These errors count as no service at all (Outcome::unavailable). Any other error means a
    // service answered and refused.
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError;
}

} // namespace

// --- key file ---------------------------------------------------------------

KeyFileKeyProvider::KeyFileKeyProvider(QString path) : path_(std::move(path)) {}

QCoro::Task<std::shared_ptr<const StorageKey>> KeyFileKeyProvider::key()
{
    co_return loadOrCreate();
}

std::shared_ptr<const StorageKey> KeyFileKeyProvider::loadOrCreate()
{
    QFile file(path_);
    if (file.exists()) {
        // A file that exists but cannot be opened gives no key; it is left as it is and no new key
        // is made.
        if (!file.open(QIODevice::ReadOnly)) {
            log(kComponent, QStringLiteral("ERROR: cannot read the storage key file \"%1\": %2")
                                .arg(path_, file.errorString()));
            return nullptr;
        }
        // Reading one byte more than kSize makes an overlong file fail fromBytes. A 40-byte file
        // yields 33 bytes and is treated as damaged, just like a 10-byte one.
        QByteArray bytes = file.read(StorageKey::kSize + 1);
        file.close();
        auto key = StorageKey::fromBytes(bytes);
        wipe(bytes);
        if (key) {
            // Loose permissions are narrowed only when the key is valid; a damaged file is moved
            // aside instead.
            if (file.permissions() &
                (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther)) {
                log(kComponent, QStringLiteral("WARNING: the storage key file \"%1\" was readable by others; "
                                               "it is now readable only by you")
                                    .arg(path_));
                file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
            }
            return key;
        }
        // The damaged file is kept under another name. If it cannot be moved, no new key replaces
        // it.
        const auto aside = moveAside(path_);
        if (!aside) {
            log(kComponent,
                QStringLiteral("ERROR: the storage key file \"%1\" is damaged and cannot be moved "
                               "aside")
                    .arg(path_));
            return nullptr;
        }
        log(kComponent,
            QStringLiteral("WARNING: the storage key file \"%1\" is damaged; it was moved to \"%2\" "
                           "and a new key is made (values sealed with the old key cannot be read)")
                .arg(path_, *aside));
    }

    const QString dir = QFileInfo(path_).absolutePath();
    if (!createPrivateFolders(dir)) {
        log(kComponent,
            QStringLiteral("ERROR: cannot create the folder \"%1\" for the storage key").arg(dir));
        return nullptr;
    }
    // The folder is set to owner read, write and search only (0700).
    QFile(dir).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    auto key = StorageKey::random();
    if (!key) {
        log(kComponent, QStringLiteral("ERROR: the random source is not available"));
        return nullptr;
    }
    QByteArray bytes = key->toBytes();
    QString error;
    // The new key is returned only once it is on disk, so a key that could not be stored is never
    // used to seal anything.
    const bool written = writeFileAtomically(path_, bytes, 0600, &error);
    wipe(bytes);
    if (!written) {
        log(kComponent, QStringLiteral("ERROR: cannot store the storage key: %1").arg(error));
        return nullptr;
    }
    return key;
}

// --- secret service ---------------------------------------------------------

const QString SecretServiceKeyProvider::kDefaultService = QStringLiteral("Corvane");
const QString SecretServiceKeyProvider::kDefaultEntry = QStringLiteral("secure-storage-key");

SecretServiceKeyProvider::SecretServiceKeyProvider(QString service, QString entry)
    : service_(std::move(service)), entry_(std::move(entry))
{
}

QCoro::Task<std::shared_ptr<const StorageKey>> SecretServiceKeyProvider::key()
{
    // fetch() gives the outcome; key() only logs its error and returns the key or nullptr.
    const Result result = co_await fetch();
    if (!result.key) {
        log(kComponent,
            QStringLiteral("ERROR: no storage key from the secret service: %1").arg(result.error));
    }
    co_return result.key;
}

QCoro::Task<SecretServiceKeyProvider::Result> SecretServiceKeyProvider::fetch()
{
    Result result;
    JobPtr<QKeychain::ReadPasswordJob> read(new QKeychain::ReadPasswordJob(service_));
    read->setKey(entry_);
    if (!co_await run(read.get())) {
        result.outcome = Outcome::refused;
        result.error = QStringLiteral("the secret service did not answer in time");
        co_return result;
    }
    if (read->error() == QKeychain::NoError) {
        QByteArray bytes = read->binaryData();
        result.key = StorageKey::fromBytes(bytes);
        wipe(bytes);
        if (result.key) {
            result.outcome = Outcome::found;
        } else {
            // Never overwrite what is there: it may be someone's key.
            result.outcome = Outcome::refused;
            result.error = QStringLiteral("the stored key has the wrong size");
        }
        co_return result;
    }
    // Only EntryNotFound leads on to creating a key; any other read error stops here.
    if (read->error() != QKeychain::EntryNotFound) {
        result.outcome = meansNoService(read->error()) ? Outcome::unavailable : Outcome::refused;
        result.error = read->errorString();
        co_return result;
    }

    auto key = StorageKey::random();
    if (!key) {
        result.outcome = Outcome::refused;
        result.error = QStringLiteral("the random source is not available");
        co_return result;
    }
    JobPtr<QKeychain::WritePasswordJob> write(new QKeychain::WritePasswordJob(service_));
    write->setKey(entry_);
    QByteArray bytes = key->toBytes();
    write->setBinaryData(bytes);
    wipe(bytes);
    // The key is returned only after the service confirms the write. A timeout or an error leaves
    // no key, so nothing is sealed with a key the service did not keep.
    if (!co_await run(write.get())) {
        result.outcome = Outcome::refused;
        result.error = QStringLiteral("the secret service did not answer in time");
        co_return result;
    }
    if (write->error() != QKeychain::NoError) {
        result.outcome = meansNoService(write->error()) ? Outcome::unavailable : Outcome::refused;
        result.error = write->errorString();
        co_return result;
    }
    result.outcome = Outcome::found;
    result.key = std::move(key);
    co_return result;
}

QCoro::Task<bool> SecretServiceKeyProvider::forget()
{
    JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(service_));
    job->setKey(entry_);
    const bool answered = co_await run(job.get());
    // A missing entry counts as forgotten; a timeout counts as failure.
    co_return answered && (job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound);
}

// --- the app's choice -------------------------------------------------------

bool holdsSealedEntries(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Unlike readStoreFile, this skips members that are not strings. A missing, unreadable or
    // invalid file counts as holding nothing, which allows a new key.
    const auto parsed = nlohmann::json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return false;
    }
    for (const auto &[name, value] : parsed.items()) {
        if (value.is_string() &&
            dataprotection::isProtected(QString::fromStdString(value.get<std::string>()))) {
            return true;
        }
    }
    return false;
}

DefaultKeyProvider::DefaultKeyProvider(const Profile &profile)
    : DefaultKeyProvider(profile, SecretServiceKeyProvider::kDefaultService,
                         SecretServiceKeyProvider::kDefaultEntry)
{
}

DefaultKeyProvider::DefaultKeyProvider(const Profile &profile, QString service, QString entry)
    : keyFilePath_(profile.storageKeyPath()), secureStoragePath_(profile.secureStoragePath()),
      service_(std::move(service)), entry_(std::move(entry))
{
}

QCoro::Task<std::shared_ptr<const StorageKey>> DefaultKeyProvider::key()
{
    KeyFileKeyProvider keyFile(keyFilePath_);
    // An existing key file wins without asking the secret service. loadOrCreate() may still move a
    // damaged file aside and write a new key.
    if (QFileInfo::exists(keyFilePath_)) {
        co_return keyFile.loadOrCreate();
    }
    SecretServiceKeyProvider secretService(service_, entry_);
    const auto result = co_await secretService.fetch();
    if (result.outcome == SecretServiceKeyProvider::Outcome::found) {
        co_return result.key;
    }
    // A refused answer ends here, with no key and no key file.
    if (result.outcome == SecretServiceKeyProvider::Outcome::refused) {
        log(kComponent,
            QStringLiteral("ERROR: the secret service did not give the storage key: %1").arg(result.error));
        co_return std::shared_ptr<const StorageKey>();
    }
    if (holdsSealedEntries(secureStoragePath_)) {
        // Their key is in the secret service that did not answer: a new key
        // would leave them unreadable and let a new identity replace them.
        log(kComponent,
            QStringLiteral("ERROR: the secret service failed (%1) while \"%2\" holds sealed entries; "
                           "no new storage key is made")
                .arg(result.error, secureStoragePath_));
        co_return std::shared_ptr<const StorageKey>();
    }
    // The flag is static, so the warning is logged once per process across all DefaultKeyProvider
    // instances.
    static bool warned = false;
    if (!warned) {
        warned = true;
        log(kComponent, QStringLiteral("WARNING: no secret service answered (%1); the storage key is kept in "
                                       "\"%2\", readable only by you")
                            .arg(result.error, keyFilePath_));
    }
    co_return keyFile.loadOrCreate();
}

} // namespace corvane
