/*
 * Holds the 32-byte key in memory from sodium_malloc, which sodium_free releases. The constructor
 * throws std::bad_alloc when that allocation fails. Both factories call sodium_init first and
 * return nullptr when it fails; fromBytes also returns nullptr when the size is not kSize.
 */
#include "storage/StorageKey.h"

#include <sodium.h>

#include <cstring>
#include <new>

namespace corvane {

StorageKey::StorageKey() : bytes_(static_cast<unsigned char *>(sodium_malloc(kSize)))
{
    if (bytes_ == nullptr) {
        throw std::bad_alloc();
    }
}

StorageKey::~StorageKey()
{
    sodium_free(bytes_);
}

std::shared_ptr<const StorageKey> StorageKey::random()
{
    if (sodium_init() < 0) {
        return nullptr;
    }
    // The constructor is private, so the object is made with new inside the factory.
    std::shared_ptr<StorageKey> key(new StorageKey());
    randombytes_buf(key->bytes_, kSize);
    return key;
}

std::shared_ptr<const StorageKey> StorageKey::fromBytes(const QByteArray &bytes)
{
    if (static_cast<std::size_t>(bytes.size()) != kSize || sodium_init() < 0) {
        return nullptr;
    }
    std::shared_ptr<StorageKey> key(new StorageKey());
    std::memcpy(key->bytes_, bytes.constData(), kSize);
    return key;
}

QByteArray StorageKey::toBytes() const
{
    return QByteArray(reinterpret_cast<const char *>(bytes_), static_cast<qsizetype>(kSize));
}

} // namespace corvane
