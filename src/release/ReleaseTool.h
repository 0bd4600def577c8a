#pragma once

#include <filesystem>
#include <string>

namespace corvane::release {

// Makes an Ed25519 key pair for signing releases. The secret key goes to
// `secretFile` as hex, created with mode 0600 (an existing file is never
// overwritten); the public key is returned as 64 hex digits, the value of
// the client's CORVANE_UPDATE_PUBLIC_KEY build setting.
std::string generateKeys(const std::filesystem::path &secretFile);

// Publishes `archive` as release `version` into `outDir` (the relay's
// releases directory): copies it to "corvane-<version>.zip" and writes the
// signed manifest "corvane-<version>.json" beside it. Both are written to a
// temporary name first and renamed into place, the manifest last, so a
// relay reading the directory never sees a manifest without its archive.
// Returns the manifest's path. Throws std::runtime_error on any failure.
std::filesystem::path signRelease(const std::filesystem::path &secretFile, const std::string &version,
                                  const std::string &changelog, const std::filesystem::path &archive,
                                  const std::filesystem::path &outDir);

} // namespace corvane::release
