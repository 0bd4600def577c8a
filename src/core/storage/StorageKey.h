#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>

namespace corvane {

// The per-user 32-byte key that seals the values of the secure key store.
// Lives in libsodium's guarded memory and is wiped when released.
class StorageKey {
public:
    static constexpr std::size_t kSize = 32;

    // A fresh random key.
    static std::shared_ptr<const StorageKey> random();
    // A key from its raw bytes, or nullptr unless there are exactly kSize.
    static std::shared_ptr<const StorageKey> fromBytes(const QByteArray &bytes);

    ~StorageKey();
    StorageKey(const StorageKey &) = delete;
    StorageKey &operator=(const StorageKey &) = delete;

    const unsigned char *data() const { return bytes_; }
    // A copy of the raw bytes, for handing to the key's keeper; wipe it after use.
    QByteArray toBytes() const;

private:
    StorageKey();
    unsigned char *bytes_;
};

} // namespace corvane
