#pragma once

#include "protocol/ReleaseManifest.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {

using Json = protocol::Json;

// The releases directory holds, per release (as corvane-release writes them):
//   corvane-<version>.zip    the archive served by /download/latest
//   corvane-<version>.json   its signed manifest (version, changelog, size,
//                            SHA-256, signature), quoted by /version
// <version> is dot-separated numbers; the highest one whose manifest is well
// formed, names the same version and gives the archive's true size is the
// latest. Anything else is not offered. The relay does not check the
// signature (clients do, against the key built into them). The directory is
// read on every request, so dropping in a new release needs no restart.
struct Release {
    protocol::ReleaseManifest manifest;
    std::filesystem::path archive;
};

class ReleaseCatalog {
public:
    explicit ReleaseCatalog(std::optional<std::filesystem::path> directory) : directory_(std::move(directory)) {}

    std::optional<Release> latest() const;
    // The /version answer: "status" "ok" with the latest release's manifest,
    // or "status" "none".
    Json versionAnswer() const;

    // Dot-separated numbers compared number by number; missing parts count as 0.
    static std::optional<std::vector<std::uint64_t>> parseVersion(const std::string &text);

private:
    std::optional<std::filesystem::path> directory_;
};

} // namespace corvane::relay
