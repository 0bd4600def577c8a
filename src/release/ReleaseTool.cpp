/*
 * Carries out the release tool's two commands with libsodium. Key generation writes a new Ed25519
 * secret key as hex to a newly created owner-only file and returns the public key in hex. Signing
 * checks the version, reads the secret key into a buffer that is wiped when it leaves scope,
 * hashes the archive in blocks and signs the manifest. It then publishes the archive and the
 * manifest, each through a ".part" file that is renamed into place. The copied archive is hashed
 * again before the manifest is written, so a manifest is published only beside an archive that
 * matches its digest.
 */
#include "ReleaseTool.h"

#include "protocol/Hex.h"
#include "protocol/ReleaseManifest.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace corvane::release {
namespace {

using protocol::ReleaseManifest;

// Secret key bytes, wiped when they go out of scope.
class SecretKey {
public:
    // The buffer is sized to the 64-byte Ed25519 secret key that crypto_sign_keypair fills and
    // readSecretKey decodes into.
    SecretKey() : bytes(ReleaseManifest::kSecretKeySize) {}
    // Zeroes the key when its holder leaves scope, including during exception unwinding. Copying
    // is deleted so that no second, unwiped buffer can exist.
    ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
    SecretKey(const SecretKey &) = delete;
    SecretKey &operator=(const SecretKey &) = delete;
    protocol::Bytes bytes;
};

std::runtime_error failure(const std::string &what, const std::filesystem::path &path)
{
    // The message ends with strerror(errno), so this must be built right after the failing call,
    // before anything else can change errno.
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

void initSodium()
{
    // sodium_init returns 0, or 1 when already initialised, on success and -1 on failure, so only
    // a negative result throws.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

void readSecretKey(const std::filesystem::path &file, SecretKey &key)
{
    std::ifstream in(file);
    if (!in) {
        throw failure("cannot read the secret key", file);
    }
    std::string text;
    in >> text;
    // Operator >> read the first whitespace-delimited word, which drops the newline that keygen
    // writes. That word must be exactly 128 hex digits, twice the key's 64 bytes.
    const bool ok = text.size() == 2 * key.bytes.size() && protocol::isHexText(text);
    if (ok) {
        for (std::size_t i = 0; i < key.bytes.size(); ++i) {
            // Each pair of digits is one byte, high digit first: "a3" gives 10*16+3 = 163.
            key.bytes[i] = static_cast<std::uint8_t>(protocol::hexDigit(text[2 * i]) * 16 +
                                                     protocol::hexDigit(text[2 * i + 1]));
        }
    }
    // The hex text is wiped on both outcomes so the key does not linger in the string's buffer.
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        throw std::runtime_error("not a release secret key (128 hex digits): " + file.string());
    }
}

// Size and SHA-256 (hex) of a file, read in blocks.
std::pair<std::uint64_t, std::string> digestFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw failure("cannot read the archive", file);
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::array<char, 64 * 1024> block{};
    std::uint64_t size = 0;
    // The last, short read still runs through the loop body: gcount gives how many bytes it got,
    // possibly zero, and those bytes are hashed and counted before end of file stops the loop.
    while (in) {
        in.read(block.data(), block.size());
        const auto got = in.gcount();
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(block.data()),
                                  static_cast<unsigned long long>(got));
        size += static_cast<std::uint64_t>(got);
    }
    // Reaching end of file sets failbit, which is expected here. Only badbit means a read error.
    if (in.bad()) {
        throw failure("cannot read the archive", file);
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return {size, protocol::toHex(digest)};
}

// Writes through a temporary file in the same directory, then renames.
void publish(const std::filesystem::path &target, const std::function<void(std::ofstream &)> &write)
{
    std::filesystem::path temporary = target;
    // The temporary file sits beside the target, such as corvane-1.2.zip.part, so the rename stays
    // within one directory.
    temporary += ".part";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw failure("cannot write", temporary);
        }
        write(out);
        out.flush();
        // The state is checked after the flush, so a failed write from the callback or from the
        // flush shows up here.
        if (!out) {
            throw failure("cannot write", temporary);
        }
    }
    // If the rename fails, std::filesystem::rename throws filesystem_error, which derives from
    // std::runtime_error.
    std::filesystem::rename(temporary, target);
}

} // namespace

std::string generateKeys(const std::filesystem::path &secretFile)
{
    initSodium();
    std::array<std::uint8_t, ReleaseManifest::kPublicKeySize> publicKey{};
    SecretKey secretKey;
    crypto_sign_keypair(publicKey.data(), secretKey.bytes.data());

    // O_EXCL makes creation fail when the file already exists, so an existing key is never
    // overwritten. Mode 0600 keeps the file readable by its owner only.
    const int fd = ::open(secretFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw failure("cannot create the secret key file", secretFile);
    }
    std::string text = protocol::toHex(secretKey.bytes) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    // The hex copy is wiped right after the write, whether or not the write succeeded.
    sodium_memzero(text.data(), text.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // The expected count is 128 hex digits plus the newline, 129 bytes. A short write or a failed
    // fsync removes the file, so a partial key is not left behind.
    if (written != static_cast<ssize_t>(2 * secretKey.bytes.size() + 1) || !synced) {
        std::filesystem::remove(secretFile);
        throw std::runtime_error("cannot write the secret key file " + secretFile.string());
    }
    return protocol::toHex(publicKey);
}

std::filesystem::path signRelease(const std::filesystem::path &secretFile, const std::string &version,
                                  const std::string &changelog, const std::filesystem::path &archive,
                                  const std::filesystem::path &outDir)
{
    initSodium();
    // The version is checked before the key is read, since it goes into both file names.
    if (!protocol::isReleaseVersion(version)) {
        throw std::runtime_error("the version must be dot-separated numbers, such as 1.4.2");
    }
    SecretKey secretKey;
    readSecretKey(secretFile, secretKey);

    ReleaseManifest manifest;
    manifest.version = version;
    manifest.changelog = changelog;
    // digestFile's size and hex digest fill the manifest before signing, because the signature
    // covers them.
    std::tie(manifest.fileSize, manifest.sha256) = digestFile(archive);
    manifest.sign(secretKey.bytes);

    std::filesystem::create_directories(outDir);
    const std::filesystem::path archiveTarget = outDir / ("corvane-" + version + ".zip");
    const std::filesystem::path manifestTarget = outDir / ("corvane-" + version + ".json");
    // The copy is skipped when the given archive already is the target file, for example an
    // archive already placed in outDir under its final name.
    if (!(std::filesystem::exists(archiveTarget) && std::filesystem::equivalent(archive, archiveTarget))) {
        publish(archiveTarget, [&archive](std::ofstream &out) {
            std::ifstream in(archive, std::ios::binary);
            out << in.rdbuf();
        });
    }
    // The copy is what the relay serves: check it is the archive that was signed.
    if (digestFile(archiveTarget).second != manifest.sha256) {
        throw std::runtime_error("the copied archive differs from " + archive.string());
    }
    // The manifest is written last, after the copy has been checked, as one line of compact JSON.
    publish(manifestTarget, [&manifest](std::ofstream &out) { out << manifest.toJson().dump() << "\n"; });
    return manifestTarget;
}

} // namespace corvane::release
