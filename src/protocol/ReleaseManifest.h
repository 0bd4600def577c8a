#pragma once

#include "protocol/Hex.h"
#include "protocol/WireMessage.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::protocol {

// What the publisher of a release signs: the version, the changelog shown to
// users, the archive's size and SHA-256. Stored beside the archive as
// "corvane-<version>.json": these fields in this order and then "signature",
// the Ed25519 signature (hex) over signedText(). Because the version is
// signed, an old archive cannot be offered under a newer version.
struct ReleaseManifest {
    static constexpr std::size_t kPublicKeySize = 32;
    static constexpr std::size_t kSecretKeySize = 64;
    static constexpr std::size_t kSignatureSize = 64;
    static constexpr std::size_t kDigestSize = 32;

    std::string version;
    std::string changelog;
    std::uint64_t fileSize = 0;
    std::string sha256;    // 64 lower-case hex digits
    std::string signature; // 128 hex digits

    // The exact bytes the signature covers: the manifest without
    // "signature", as compact JSON ({"version":…,"changelog":…,"file_size":…,"sha256":…}).
    std::string signedText() const;
    // The manifest file's content: signedText() with "signature" added last.
    Json toJson() const;
    // A well-formed manifest: exactly these keys with these types, a version
    // of dot-separated numbers, the digest and signature as hex of their
    // sizes. Throws ProtocolError otherwise. The signature is not checked.
    static ReleaseManifest fromJson(const Json &json);

    // Signs the manifest's fields with a 64-byte Ed25519 secret key.
    void sign(const Bytes &secretKey);
    // True when `signature` is this key's signature over signedText().
    bool verify(const Bytes &publicKey) const;
};

// True for dot-separated decimal numbers ("1", "1.2.10"), the form of a
// published version.
bool isReleaseVersion(std::string_view version);

// The "/version" answer. "status" is "ok" when a release is offered (and
// then the manifest's fields follow: "version", "changelog", "file_size",
// "sha256", "signature"), "none" otherwise.
struct VersionAnswer {
    std::string status = "none";
    std::optional<ReleaseManifest> release;

    Json toJson() const;
    // Reads "status"; when it is "ok", the manifest's fields must be there
    // and well formed (ProtocolError otherwise). Other keys are ignored.
    static VersionAnswer fromJson(const Json &json);
    static VersionAnswer offering(ReleaseManifest release);
};

} // namespace corvane::protocol
