#pragma once

#include <QString>

#include <optional>

namespace corvane {

// Where the self-update stands.
enum class UpdateStatus { idle, checking, available, downloading, extracting, ready, error };

// The value name ("idle", "downloading", …).
QString updateStatusName(UpdateStatus status);

// The update store's state: what the server offers and how far the download is.
struct UpdateState {
    UpdateStatus status = UpdateStatus::idle;
    std::optional<QString> latestVersion;
    std::optional<QString> changelog;
    std::optional<qint64> fileSize;
    double downloadProgress = 0.0; // 0 to 1
    std::optional<QString> errorMessage;

    struct Changes {
        std::optional<UpdateStatus> status{};
        std::optional<std::optional<QString>> latestVersion{};
        std::optional<std::optional<QString>> changelog{};
        std::optional<std::optional<qint64>> fileSize{};
        std::optional<double> downloadProgress{};
        std::optional<QString> errorMessage{};
    };
    // Fields not given keep their value, except errorMessage: a change that
    // does not set one clears it.
    UpdateState copyWith(const Changes &changes) const;

    friend bool operator==(const UpdateState &, const UpdateState &) = default;
};

} // namespace corvane
