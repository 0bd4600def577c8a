/*
 * Finds and opens the native crypto library, then fills the table of its function pointers. The
 * constructor tries the candidates in order and keeps the first one that loads. bindAll() then
 * resolves the exports one after another, and the library counts as available only if every export
 * resolves. If nothing loads, the table stays all null and isAvailable() stays false.
 */
#include "crypto/NativeCryptoLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace corvane {
namespace {

#if defined(Q_OS_WIN)
// Each platform looks for its own file name, and this name is used by every default candidate.
constexpr auto kLibraryFile = "corvane_crypto.dll";
#elif defined(Q_OS_MACOS)
constexpr auto kLibraryFile = "libcorvane_crypto.dylib";
#else
constexpr auto kLibraryFile = "libcorvane_crypto.so";
#endif

// Stores whatever resolve() returns, including null for a missing export, and reports whether the
// slot is now set.
template <typename Fn>
bool bindOne(QLibrary &library, const char *name, Fn &slot)
{
    // resolve() returns an untyped pointer, and this cast gives it the slot's declared signature.
    slot = reinterpret_cast<Fn>(library.resolve(name));
    return slot != nullptr;
}

} // namespace

QStringList NativeCryptoLibrary::defaultCandidates()
{
    QStringList candidates;
    // applicationDirPath() needs a QCoreApplication, so the program-directory candidate is left
    // out when none exists yet.
    if (QCoreApplication::instance()) {
        candidates << QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(kLibraryFile));
    }
    // A plain file name, without a directory, is left to the platform's own library search.
    candidates << QLatin1String(kLibraryFile);
    candidates << QDir::current().filePath(QLatin1String("crypto-lib/target/release/") +
                                           QLatin1String(kLibraryFile));
    return candidates;
}

NativeCryptoLibrary::NativeCryptoLibrary(const QStringList &candidates)
{
    for (const QString &candidate : candidates) {
        auto library = std::make_unique<QLibrary>(candidate);
        // A path with a directory must exist as given; a plain name goes to the
        // platform's own library search.
        if (candidate.contains(QLatin1Char('/')) && !QFileInfo::exists(candidate)) {
            continue;
        }
        // If loading fails, the next candidate is tried. If every candidate fails, m_library stays
        // empty.
        if (library->load()) {
            m_library = std::move(library);
            break;
        }
    }
    if (m_library) {
        // Binding is attempted only when a library was loaded; otherwise m_available keeps its
        // false default.
        m_available = bindAll();
    }
}

NativeCryptoLibrary::~NativeCryptoLibrary() = default;

QString NativeCryptoLibrary::loadedFrom() const
{
    // Gives an empty string when no candidate loaded.
    return m_library ? m_library->fileName() : QString();
}

bool NativeCryptoLibrary::bindAll()
{
    QLibrary &lib = *m_library;
    CryptoFunctions &f = m_functions;
    // Bound in a fixed order; the first missing export makes the library unusable.
    return bindOne(lib, "cv_generate_keypair", f.generateKeypair) &&
           bindOne(lib, "cv_shared_secret", f.sharedSecret) &&
           bindOne(lib, "cv_encrypt", f.encrypt) &&
           bindOne(lib, "cv_decrypt", f.decrypt) &&
           bindOne(lib, "cv_generate_identity", f.generateIdentity) &&
           bindOne(lib, "cv_sign", f.sign) &&
           bindOne(lib, "cv_verify", f.verify) &&
           bindOne(lib, "cv_generate_prekey_bundle", f.generatePreKeyBundle) &&
           bindOne(lib, "cv_x3dh_initiate", f.x3dhInitiate) &&
           bindOne(lib, "cv_x3dh_respond", f.x3dhRespond) &&
           bindOne(lib, "cv_ratchet_init", f.ratchetInit) &&
           bindOne(lib, "cv_ratchet_dh_step", f.ratchetDhStep) &&
           bindOne(lib, "cv_ratchet_encrypt", f.ratchetEncrypt) &&
           bindOne(lib, "cv_ratchet_decrypt", f.ratchetDecrypt) &&
           bindOne(lib, "cv_derive_mnemonic", f.deriveMnemonic) &&
           bindOne(lib, "cv_recover_from_mnemonic", f.recoverFromMnemonic) &&
           bindOne(lib, "cv_derive_public_keys", f.derivePublicKeys) &&
           bindOne(lib, "cv_free_string", f.freeString);
}

} // namespace corvane
