#pragma once

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane {

// The eighteen entry points of libcorvane_crypto, bound at run time.
struct CryptoFunctions {
    using Fn0 = char *(*)();
    using Fn2 = char *(*)(const char *, const char *);
    using Fn3 = char *(*)(const char *, const char *, const char *);
    using Fn5 = char *(*)(const char *, const char *, const char *, const char *, const char *);
    using BundleFn = char *(*)(const char *, const char *, size_t);
    using InitFn = char *(*)(const char *, int32_t);
    using DhStepFn = char *(*)(const char *, const char *, int32_t);
    using FreeFn = void (*)(char *);

    Fn0 generateKeypair = nullptr;
    Fn2 sharedSecret = nullptr;
    Fn3 encrypt = nullptr;
    Fn2 decrypt = nullptr;
    Fn0 generateIdentity = nullptr;
    Fn2 sign = nullptr;
    Fn3 verify = nullptr;
    BundleFn generatePreKeyBundle = nullptr;
    Fn5 x3dhInitiate = nullptr;
    Fn5 x3dhRespond = nullptr;
    InitFn ratchetInit = nullptr;
    DhStepFn ratchetDhStep = nullptr;
    Fn3 ratchetEncrypt = nullptr;
    Fn2 ratchetDecrypt = nullptr;
    Fn2 deriveMnemonic = nullptr;
    Fn2 recoverFromMnemonic = nullptr;
    Fn2 derivePublicKeys = nullptr;
    FreeFn freeString = nullptr;
};

// Opens the native crypto library and binds its exports. The library counts as
// available only when it was opened and every export was bound.
class NativeCryptoLibrary {
public:
    // Where the client looks for the library, in order: the program's own
    // directory, the platform's library search by plain name, then the
    // development build output relative to the working directory.
    static QStringList defaultCandidates();

    explicit NativeCryptoLibrary(const QStringList &candidates);
    ~NativeCryptoLibrary();
    NativeCryptoLibrary(const NativeCryptoLibrary &) = delete;
    NativeCryptoLibrary &operator=(const NativeCryptoLibrary &) = delete;

    bool isAvailable() const { return m_available; }
    const CryptoFunctions &functions() const { return m_functions; }
    QString loadedFrom() const;

private:
    bool bindAll();

    std::unique_ptr<QLibrary> m_library;
    CryptoFunctions m_functions;
    bool m_available = false;
};

} // namespace corvane
