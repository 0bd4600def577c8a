#pragma once

#include "protocol/WireMessage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::relay {

using Json = protocol::Json;

// The releases directory holds, per release:
//   corvane-<version>.zip       the archive served by /download/latest
//   corvane-<version>.zip.sig   optional: its signature, served by /download/latest.sig
//                               and quoted in /version as "signature"
//   corvane-<version>.json      optional: a JSON object whose keys ("changelog", …)
//                               are added to the /version answer
// <version> is dot-separated numbers; the highest one is the latest. The
// directory is read on every request, so dropping in a new release needs no restart.
struct Release {
    std::string version;
    std::filesystem::path archive;
    std::uintmax_t fileSize = 0;
    std::optional<std::filesystem::path> signature;
    std::optional<std::filesystem::path> manifest;
};

class ReleaseCatalog {
public:
    explicit ReleaseCatalog(std::optional<std::filesystem::path> directory) : directory_(std::move(directory)) {}

    std::optional<Release> latest() const;
    // The /version answer: "status" "ok" with "version", "file_size" and the
    // manifest's keys, or "status" "none".
    Json versionAnswer() const;

    // Dot-separated numbers compared number by number; missing parts count as 0.
    static std::optional<std::vector<std::uint64_t>> parseVersion(const std::string &text);

private:
    std::optional<std::filesystem::path> directory_;
};

} // namespace corvane::relay
