/*
 * Reads, writes, signs and verifies a release manifest with libsodium Ed25519 detached signatures.
 * The signature covers signedText, the JSON text of the four fields other than "signature", and
 * sign and verify both rebuild that text from the struct. fromJson accepts only the five known
 * keys, each present and typed, a dotted-number version, and lowercase hex of fixed length for the
 * digest and signature. VersionAnswer writes a manifest flat beside "status", and its reader
 * copies the five keys back out before validating them.
 */
#include "protocol/ReleaseManifest.h"

#include "protocol/ProtocolError.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace corvane::protocol {
namespace {

// Used by ReleaseManifest::fromJson to refuse unknown keys and by VersionAnswer::fromJson to pick
// the manifest's keys out of the answer.
const std::array<const char *, 5> kManifestKeys = {"version", "changelog", "file_size", "sha256", "signature"};

// Every field except the signature, which cannot cover itself.
Json signedFields(const ReleaseManifest &manifest)
{
    Json json = Json::object();
    json["version"] = manifest.version;
    json["changelog"] = manifest.changelog;
    json["file_size"] = manifest.fileSize;
    json["sha256"] = manifest.sha256;
    return json;
}

// Unlike JsonMembers' member(), this does not check for an object, so both callers check that
// first.
const Json &field(const Json &json, const char *key)
{
    auto it = json.find(key);
    if (it == json.end()) {
        throw ProtocolError(std::string("missing \"") + key + "\"");
    }
    return *it;
}

std::string stringField(const Json &json, const char *key)
{
    const Json &value = field(json, key);
    if (!value.is_string()) {
        throw ProtocolError(std::string("\"") + key + "\" is not a string");
    }
    return value.get<std::string>();
}

// `bytes` is a byte count, so the text must be twice as many digits.
bool isLowerHex(std::string_view text, std::size_t bytes)
{
    return text.size() == 2 * bytes &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Trace: "1.2.10" passes; "1..2" fails at its second dot; "1." and ".1" fail; any character that
// is not a digit or a dot fails.
bool isReleaseVersion(std::string_view version)
{
    if (version.empty() || version.size() > 64) {
        return false;
    }
    bool digitBefore = false;
    for (char c : version) {
        if (c == '.') {
            if (!digitBefore) {
                return false;
            }
            digitBefore = false;
        } else if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else {
            return false;
        }
    }
    return digitBefore;
}

std::string ReleaseManifest::signedText() const
{
    return signedFields(*this).dump();
}

Json ReleaseManifest::toJson() const
{
    Json json = signedFields(*this);
    json["signature"] = signature;
    return json;
}

ReleaseManifest ReleaseManifest::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw ProtocolError("release manifest: not a JSON object");
    }
    for (const auto &[key, value] : json.items()) {
        // Unknown keys are refused before any field is read, so a manifest never carries a field
        // that is neither stored nor signed.
        if (std::find(kManifestKeys.begin(), kManifestKeys.end(), key) == kManifestKeys.end()) {
            throw ProtocolError("release manifest: unexpected key");
        }
    }
    ReleaseManifest manifest;
    manifest.version = stringField(json, "version");
    manifest.changelog = stringField(json, "changelog");
    const Json &size = field(json, "file_size");
    // A negative or fractional size is refused.
    if (!size.is_number_unsigned()) {
        throw ProtocolError("release manifest: \"file_size\" is not a size");
    }
    manifest.fileSize = size.get<std::uint64_t>();
    manifest.sha256 = stringField(json, "sha256");
    manifest.signature = stringField(json, "signature");
    // The shape checks run after every field is read, so a missing key is reported before a
    // malformed version.
    if (!isReleaseVersion(manifest.version)) {
        throw ProtocolError("release manifest: \"version\" is not dot-separated numbers");
    }
    if (!isLowerHex(manifest.sha256, kDigestSize)) {
        throw ProtocolError("release manifest: \"sha256\" is not 64 lower-case hex digits");
    }
    if (!isLowerHex(manifest.signature, kSignatureSize)) {
        throw ProtocolError("release manifest: \"signature\" is not 128 lower-case hex digits");
    }
    return manifest;
}

void ReleaseManifest::sign(const Bytes &secretKey)
{
    // sodium_init returns a negative value only on failure, so calling it on every sign is
    // harmless.
    if (secretKey.size() != kSecretKeySize || sodium_init() < 0) {
        throw ProtocolError("release signing needs a 64-byte Ed25519 secret key");
    }
    const std::string text = signedText();
    std::array<unsigned char, kSignatureSize> signatureBytes{};
    // The signature length output is passed as null because a detached signature has a fixed size.
    crypto_sign_detached(signatureBytes.data(), nullptr, reinterpret_cast<const unsigned char *>(text.data()),
                         text.size(), secretKey.data());
    signature = toHex(signatureBytes);
}

bool ReleaseManifest::verify(const Bytes &publicKey) const
{
    // decodeHexExact accepts either case, so a struct built in code with an uppercase signature
    // can still verify.
    const std::optional<Bytes> signatureBytes = decodeHexExact(signature, kSignatureSize);
    if (publicKey.size() != kPublicKeySize || !signatureBytes || sodium_init() < 0) {
        return false;
    }
    const std::string text = signedText();
    // libsodium returns 0 only for a valid signature.
    return crypto_sign_verify_detached(signatureBytes->data(), reinterpret_cast<const unsigned char *>(text.data()),
                                       text.size(), publicKey.data()) == 0;
}

Json VersionAnswer::toJson() const
{
    Json json = Json::object();
    // A VersionAnswer with no release writes only "status"; with a release, the manifest's keys
    // sit beside it in the same object.
    json["status"] = status;
    if (release) {
        const Json manifest = release->toJson();
        for (const auto &[key, value] : manifest.items()) {
            json[key] = value;
        }
    }
    return json;
}

VersionAnswer VersionAnswer::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw ProtocolError("version answer: not a JSON object");
    }
    VersionAnswer answer;
    answer.status = stringField(json, "status");
    // Only "ok" carries a release; any other status returns with none. Copying just the five keys
    // leaves "status" out, so the manifest reader's unknown-key check passes, and a missing key
    // throws from field.
    if (answer.status == "ok") {
        Json manifest = Json::object();
        for (const char *key : kManifestKeys) {
            manifest[key] = field(json, key);
        }
        answer.release = ReleaseManifest::fromJson(manifest);
    }
    return answer;
}

VersionAnswer VersionAnswer::offering(ReleaseManifest release)
{
    // Builds the "ok" answer that carries the given release.
    return VersionAnswer{.status = "ok", .release = std::move(release)};
}

} // namespace corvane::protocol
