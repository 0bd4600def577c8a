#include "releases/ReleaseCatalog.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace corvane::relay {
namespace {

constexpr std::string_view kPrefix = "corvane-";
constexpr std::string_view kSuffix = ".zip";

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
    if (!directory_) {
        return std::nullopt;
    }
    std::error_code ec;
    std::optional<Release> best;
    std::vector<std::uint64_t> bestVersion;
    for (const auto &entry : std::filesystem::directory_iterator(*directory_, ec)) {
        std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
            continue;
        }
        std::string version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        auto parsed = parseVersion(version);
        if (!parsed || (best && !lessVersion(bestVersion, *parsed))) {
            continue;
        }
        Release release;
        release.version = version;
        release.archive = entry.path();
        release.fileSize = entry.file_size(ec);
        best = release;
        bestVersion = *parsed;
    }
    if (best) {
        auto signature = best->archive;
        signature += ".sig";
        if (std::filesystem::is_regular_file(signature, ec)) {
            best->signature = signature;
        }
        auto manifest = *directory_ / (std::string(kPrefix) + best->version + ".json");
        if (std::filesystem::is_regular_file(manifest, ec)) {
            best->manifest = manifest;
        }
    }
    return best;
}

Json ReleaseCatalog::versionAnswer() const
{
    Json answer = Json::object();
    auto release = latest();
    if (!release) {
        answer["status"] = "none";
        return answer;
    }
    answer["status"] = "ok";
    answer["version"] = release->version;
    answer["file_size"] = release->fileSize;
    if (release->manifest) {
        auto manifest = Json::parse(readText(*release->manifest), nullptr, false);
        if (manifest.is_object()) {
            for (auto &[key, value] : manifest.items()) {
                if (key != "status" && key != "version" && key != "file_size") {
                    answer[key] = value;
                }
            }
        } else {
            spdlog::warn("release manifest {} is not a JSON object; ignored", release->manifest->string());
        }
    }
    if (release->signature) {
        std::string signature = readText(*release->signature);
        while (!signature.empty() && std::isspace(static_cast<unsigned char>(signature.back()))) {
            signature.pop_back();
        }
        answer["signature"] = signature;
    }
    return answer;
}

} // namespace corvane::relay
