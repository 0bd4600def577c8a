/*
 * Keeps named secrets in one JSON file. Each public operation first takes a turn on the
 * SerialQueue, so reads, writes, removals and deletion never overlap, and each one reads the file
 * afresh through readStoreFile. Writes seal the value with the storage key, which storageKey()
 * fetches from the key provider and keeps in key_. The file work for writes and removals goes to a
 * QtConcurrent worker, and the worker's log lines are reported on the calling side. A damaged file
 * makes reads return nothing, and the next write moves it aside.
 */
#include "storage/SecureStorage.h"

#include "logging/Log.h"
#include "storage/AtomicFile.h"
#include "storage/DataProtection.h"
#include "storage/MoveAside.h"
#include "storage/PrivateFiles.h"
#include "storage/Profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace corvane {
namespace {

using Json = nlohmann::ordered_json;

const QString kComponent = QStringLiteral("SecureStorage");

// What is on disk: no file, a sound map of texts, or something else.
struct StoreFile {
    bool exists = false;
    QString problem; // empty when sound
    Json entries = Json::object();
};

// A missing file gives exists false, no problem and an empty object, so callers treat it as an
// empty store. Parsing runs without exceptions and yields a discarded value on bad JSON. A single
// non-string member, as in {"a":"x","b":1}, makes the whole file a problem, which lets later code
// call get<std::string>() on every member.
StoreFile readStoreFile(const QString &path)
{
    StoreFile result;
    QFile file(path);
    if (!file.exists()) {
        return result;
    }
    result.exists = true;
    if (!file.open(QIODevice::ReadOnly)) {
        result.problem = QStringLiteral("cannot be read: ") + file.errorString();
        return result;
    }
    const QByteArray bytes = file.readAll();
    Json parsed = Json::parse(bytes.cbegin(), bytes.cend(), nullptr, false);
    if (parsed.is_discarded()) {
        result.problem = QStringLiteral("not valid JSON");
    } else if (!parsed.is_object()) {
        result.problem = QStringLiteral("not a JSON object");
    } else {
        for (const auto &[name, value] : parsed.items()) {
            if (!value.is_string()) {
                result.problem = QStringLiteral("a value is not a string");
                return result;
            }
        }
        result.entries = std::move(parsed);
    }
    return result;
}

// Stateless decoding followed by a check of hasError(): any invalid UTF-8 sequence gives nothing
// rather than text with replacement characters.
std::optional<QString> strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

void wipe(QByteArray &bytes)
{
    if (!bytes.isEmpty()) {
        sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    }
}

// What a write on the worker thread has to report back.
struct WriteOutcome {
    QStringList logLines;
    bool startedNewFile = false;
};

// Reads the file, seals `value` under `key` (and any entry an earlier build
// left in the clear) and replaces the file atomically. Touches nothing but the
// file, so it may run on any thread.
WriteOutcome writeEntry(const QString &path, const QString &key, const QString &value, const StorageKey &storageKey)
{
    WriteOutcome outcome;
    const QString failed = QStringLiteral("ERROR: the entry \"%1\" was not stored: ").arg(key);
    StoreFile file = readStoreFile(path);
    // An unusable file is replaced only once it has been moved aside. If that fails, the write
    // stops and the damaged file stays where it is.
    if (!file.problem.isEmpty()) {
        const auto aside = moveAside(path);
        if (!aside) {
            outcome.logLines.append(
                failed + QStringLiteral("the file \"%1\" is unusable (%2) and cannot be moved aside")
                             .arg(path, file.problem));
            return outcome;
        }
        outcome.logLines.append(QStringLiteral("WARNING: the secure key store file \"%1\" was unusable (%2); it was "
                                       "moved to \"%3\" and a new file started")
                            .arg(path, file.problem, *aside));
        file.entries = Json::object();
        outcome.startedNewFile = true;
    }

    QByteArray plain = value.toUtf8();
    // The entry name goes to protect() along with the value, and read() passes the same name to
    // unprotect(). The plain copy is wiped right after sealing.
    file.entries[key.toStdString()] = dataprotection::protect(plain, key, storageKey).toStdString();
    wipe(plain);
    // The new value is sealed first, so the loop below skips it and seals only members still in
    // the clear. For example, a file with three entries, two of them plain, gives sealedNow 2 and
    // one log line.
    int sealedNow = 0;
    for (auto &[name, stored] : file.entries.items()) {
        const QString text = QString::fromStdString(stored.get<std::string>());
        if (!dataprotection::isProtected(text)) {
            QByteArray clear = text.toUtf8();
            stored = dataprotection::protect(clear, QString::fromStdString(name), storageKey).toStdString();
            wipe(clear);
            ++sealedNow;
        }
    }

    // The folder is created here if needed, before the file is written with mode 0600.
    const QString dir = QFileInfo(path).absolutePath();
    if (!createPrivateFolders(dir)) {
        outcome.logLines.append(failed + QStringLiteral("cannot create the folder \"%1\"").arg(dir));
        return outcome;
    }
    const std::string text = file.entries.dump();
    QString error;
    if (!writeFileAtomically(path, QByteArray::fromStdString(text), 0600, &error)) {
        outcome.logLines.append(failed + error);
        return outcome;
    }
    if (sealedNow > 0) {
        outcome.logLines.append(QStringLiteral("sealed %1 entries that an earlier version had stored in the clear")
                            .arg(sealedNow));
    }
    return outcome;
}

} // namespace

// An empty path_ is the one sign of an unusable store: read() returns nothing, write() logs and
// stops, remove() reports success and deleteAll() does nothing. A libsodium start failure
// therefore clears path_ as well.
SecureStorage::SecureStorage(const Profile &profile, std::unique_ptr<StorageKeyProvider> keys,
                             QObject *parent)
    : QObject(parent), path_(profile.documentsDir().isEmpty() ? QString() : profile.secureStoragePath()),
      keys_(keys ? std::move(keys) : std::make_unique<DefaultKeyProvider>(profile))
{
    if (sodium_init() < 0) {
        log(kComponent, QStringLiteral("ERROR: libsodium cannot start; nothing will be stored"));
        path_.clear();
    }
    if (path_.isEmpty()) {
        log(kComponent, QStringLiteral("ERROR: no documents folder is known; secrets cannot be stored"));
    } else {
        makeFilePrivate(path_); // one written by an earlier build may be looser
    }
}

SecureStorage::~SecureStorage() = default;

QCoro::Task<std::shared_ptr<const StorageKey>> SecureStorage::storageKey()
{
    // Only a non-null key is kept, so after a failure the provider is asked again on the next
    // call. Every caller already holds a turn, so the provider is never asked twice at once.
    if (!key_) {
        key_ = co_await keys_->key();
    }
    co_return key_;
}

QCoro::Task<std::shared_ptr<const StorageKey>> SecureStorage::sealingKey()
{
    // In turn with the other operations, so the key is made only once.
    const auto turn = co_await queue_.turn();
    // read() and write() call storageKey() directly because they already hold the turn. Awaiting
    // queue_.turn() again from inside a turn would wait forever, since busy_ stays set until that
    // turn is destroyed.
    auto fetching = storageKey();
    co_return co_await fetching;
}

QCoro::Task<std::optional<QString>> SecureStorage::read(QString key)
{
    const auto turn = co_await queue_.turn();
    if (path_.isEmpty()) {
        co_return std::nullopt;
    }
    const StoreFile file = readStoreFile(path_);
    if (!file.problem.isEmpty()) {
        if (!damageReported_) { // once, not for every entry read at start-up
            damageReported_ = true;
            log(kComponent, QStringLiteral("WARNING: the secure key store file \"%1\" is unusable (%2); its "
                                           "entries read as absent")
                                .arg(path_, file.problem));
        }
        co_return std::nullopt;
    }
    const auto it = file.entries.find(key.toStdString());
    if (it == file.entries.end()) {
        co_return std::nullopt;
    }
    const QString stored = QString::fromStdString(it->get<std::string>());
    if (!dataprotection::isProtected(stored)) {
        co_return stored; // in the clear, from an earlier build
    }
    // The key is fetched only when a sealed value must be opened, so a file holding only plain
    // entries is read without asking the key provider.
    const auto storageKey = co_await this->storageKey();
    if (!storageKey) {
        co_return std::nullopt;
    }
    auto plain = dataprotection::unprotect(stored, key, *storageKey);
    if (!plain) {
        log(kComponent,
            QStringLiteral("WARNING: the entry \"%1\" cannot be unsealed with this user's key; it "
                           "reads as absent")
                .arg(key));
        co_return std::nullopt;
    }
    // The unsealed bytes are wiped whether or not they are valid UTF-8. Invalid text reads as
    // absent, with no log line.
    auto text = strictUtf8(*plain);
    wipe(*plain);
    co_return text;
}

QCoro::Task<> SecureStorage::write(QString key, QString value)
{
    const auto turn = co_await queue_.turn();
    const QString failed = QStringLiteral("ERROR: the entry \"%1\" was not stored: ").arg(key);
    if (path_.isEmpty()) {
        log(kComponent, failed + QStringLiteral("no documents folder is known"));
        co_return;
    }
    const auto storageKey = co_await this->storageKey();
    if (!storageKey) {
        log(kComponent, failed + QStringLiteral("no storage key is available"));
        co_return;
    }
    // The file work ends with a sync to disk, which takes milliseconds the
    // interface thread should not wait for: a worker does it. The queue still
    // lets one operation at a time at the file.
    auto writing = QtConcurrent::run(
        [path = path_, key, value, storageKey] { return writeEntry(path, key, value, *storageKey); });
    // The lambda captures the path, key, value and shared key pointer by value, so the worker
    // touches no member and the key stays alive until the worker ends.
    const WriteOutcome outcome = co_await writing;
    for (const QString &line : outcome.logLines) {
        log(kComponent, line);
    }
    // A freshly started file means earlier damage is gone, so a later damaged file will be
    // reported again by read().
    if (outcome.startedNewFile) {
        damageReported_ = false;
    }
}

QCoro::Task<bool> SecureStorage::remove(QStringList keys)
{
    const auto turn = co_await queue_.turn();
    if (path_.isEmpty()) {
        // With no store there is nothing to remove, so this counts as success.
        co_return true;
    }
    auto removing = QtConcurrent::run([path = path_, keys]() -> QString {
        StoreFile file = readStoreFile(path);
        if (!file.problem.isEmpty()) {
            return QStringLiteral("the file \"%1\" is unusable (%2)").arg(path, file.problem);
        }
        bool held = false;
        for (const QString &key : keys) {
            // The erase comes before the ||, so every key is erased; written as held ||
            // erase(...), the keys after the first one found would stay. A missing file reads as
            // empty, holds nothing and is not created.
            held = file.entries.erase(key.toStdString()) > 0 || held;
        }
        QString error;
        if (held && !writeFileAtomically(path, QByteArray::fromStdString(file.entries.dump()), 0600, &error)) {
            return error;
        }
        return {};
    });
    const QString error = co_await removing;
    if (!error.isEmpty()) {
        log(kComponent, QStringLiteral("ERROR: the entries \"%1\" were not removed: %2").arg(keys.join(QStringLiteral(", ")), error));
        co_return false;
    }
    co_return true;
}

QCoro::Task<> SecureStorage::deleteAll()
{
    const auto turn = co_await queue_.turn();
    // A missing file counts as already deleted.
    if (path_.isEmpty() || !QFile::exists(path_)) {
        co_return;
    }
    QFile file(path_);
    if (!file.remove()) {
        log(kComponent, QStringLiteral("ERROR: cannot delete the secure key store file \"%1\": %2")
                            .arg(path_, file.errorString()));
    }
}

SecureStorage &SecureStorage::instance()
{
    // Built on the first call from the app profile and never deleted.
    static SecureStorage *storage = new SecureStorage(Profile::app());
    return *storage;
}

} // namespace corvane
