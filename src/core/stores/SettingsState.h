#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The user's settings as shown on the settings screen. Only stored and shown:
// nothing else in the client acts on them.
struct SettingsState {
    bool torEnabled = false;
    bool p2pEnabled = true;
    bool autoDeleteEnabled = false;
    QString autoDeleteTimer = QStringLiteral("24h");
    bool notificationsSound = true;
    bool notificationsVibration = true;
    bool notificationsPreview = true;
    std::optional<QString> avatarPath;

    struct Changes {
        std::optional<bool> torEnabled;
        std::optional<bool> p2pEnabled;
        std::optional<bool> autoDeleteEnabled;
        std::optional<QString> autoDeleteTimer;
        std::optional<bool> notificationsSound;
        std::optional<bool> notificationsVibration;
        std::optional<bool> notificationsPreview;
        std::optional<QString> avatarPath;
    };
    // Fields not given keep their value (so an avatar path, once set, stays).
    SettingsState copyWith(const Changes &changes) const;

    friend bool operator==(const SettingsState &, const SettingsState &) = default;
};

// Turns a timer saved by older versions as a translated label ("7 días",
// "24 Stunden", …) into its canonical value ("5m", "1h", "24h", "7d"). An exact,
// whole-text match only; anything else comes back unchanged, and no value gives "24h".
QString normalizeAutoDeleteTimer(const std::optional<QString> &value);

} // namespace corvane
