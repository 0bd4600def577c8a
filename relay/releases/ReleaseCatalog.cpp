/*
 * Finds the release to offer from a directory of corvane-<version>.json manifests and their .zip
 * archives. latest() lists the directory on every call and parses each file name's version. It
 * reads a manifest only when that version beats the best found so far. versionAnswer() wraps the
 * result, or its absence, as the /version JSON.
 */
#include "releases/ReleaseCatalog.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace corvane::relay {
namespace {

constexpr std::string_view kPrefix = "corvane-";
constexpr std::string_view kArchiveSuffix = ".zip";
constexpr std::string_view kManifestSuffix = ".json";

// Numeric, part by part, with missing parts as 0: {1,2} < {1,10} because 2 < 10, and {1,2} equals
// {1,2,0}. Equal versions give false.
bool lessVersion(const std::vector<std::uint64_t> &a, const std::vector<std::uint64_t> &b)
{
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        std::uint64_t x = i < a.size() ? a[i] : 0;
        std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

std::string readText(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The release a manifest file describes, when it is well formed, names the
// version of its file name, and its archive is there with the size it gives.
std::optional<Release> readRelease(const std::filesystem::path &manifestFile, const std::string &version)
{
    Release release;
    try {
        // A manifest that cannot be read or parsed is logged and skipped, not thrown further, so
        // one bad file cannot hide the other releases.
        release.manifest = protocol::ReleaseManifest::fromJson(Json::parse(readText(manifestFile)));
    } catch (const std::exception &e) {
        spdlog::warn("release manifest {} is not well formed ({}); not offered", manifestFile.filename().string(),
                     e.what());
        return std::nullopt;
    }
    // The archive name is built from the file name's version, not the manifest's; the version
    // check below ties the two together.
    release.archive = manifestFile.parent_path() / (std::string(kPrefix) + version + std::string(kArchiveSuffix));
    std::error_code ec;
    const bool archivePresent = std::filesystem::is_regular_file(release.archive, ec);
    // A manifest whose version differs from its file name, a missing archive, or a size mismatch
    // all leave this release out.
    if (release.manifest.version != version || !archivePresent ||
        std::filesystem::file_size(release.archive, ec) != release.manifest.fileSize) {
        spdlog::warn("release {}: the manifest does not match its archive; not offered", version);
        return std::nullopt;
    }
    return release;
}

} // namespace

std::optional<std::vector<std::uint64_t>> ReleaseCatalog::parseVersion(const std::string &text)
{
    std::vector<std::uint64_t> parts;
    std::string_view rest = text;
    while (true) {
        auto dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        std::uint64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Every part must be digits only: "1..2", "1.2.", "" and "v1" fail. A part too large for
        // 64 bits fails with result_out_of_range.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) {
            return parts;
        }
        rest = rest.substr(dot + 1);
    }
}

std::optional<Release> ReleaseCatalog::latest() const
{
    // With no directory configured there is never a release.
    if (!directory_) {
        return std::nullopt;
    }
    std::error_code ec;
    std::optional<Release> best;
    std::vector<std::uint64_t> bestVersion;
    // If the directory cannot be opened, ec is set and the loop sees no entries, so the answer is
    // nullopt.
    for (const auto &entry : std::filesystem::directory_iterator(*directory_, ec)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || !name.starts_with(kPrefix) || !name.ends_with(kManifestSuffix)) {
            continue;
        }
        // The prefix ends in '-' and the suffix starts with '.', so they cannot overlap and this
        // length never underflows. "corvane-.json" yields an empty version, which parseVersion
        // refuses.
        std::string version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kManifestSuffix.size());
        auto parsed = parseVersion(version);
        // A version not above the best so far is skipped before its manifest is read. Among equal
        // versions, the first one listed is kept.
        if (!parsed || (best && !lessVersion(bestVersion, *parsed))) {
            continue;
        }
        auto release = readRelease(entry.path(), version);
        // If a higher version fails its checks, the previous best stays.
        if (release) {
            best = std::move(release);
            bestVersion = *parsed;
        }
    }
    return best;
}

Json ReleaseCatalog::versionAnswer() const
{
    auto release = latest();
    if (!release) {
        return protocol::VersionAnswer{}.toJson();
    }
    return protocol::VersionAnswer::offering(std::move(release->manifest)).toJson();
}

} // namespace corvane::relay
