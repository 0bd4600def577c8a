#pragma once

#include <QString>

#include <optional>

namespace corvane {

// The user's settings as shown on the settings screen. Tor mode routes the
// relay connection (TorRouting), auto-delete removes old messages
// (AutoDelete), the notification switches shape desktop notifications; P2P
// mode and vibration are only stored.
struct SettingsState {
    bool torEnabled = false;
    bool p2pEnabled = true;
    bool autoDeleteEnabled = false;
    QString autoDeleteTimer = QStringLiteral("24h");
    bool notificationsSound = true;
    bool notificationsVibration = true;
    bool notificationsPreview = true;
    std::optional<QString> avatarPath;
    // The SOCKS5 proxy of Tor mode, "HOST:PORT".
    QString torProxy = QStringLiteral("127.0.0.1:9050");

    struct Changes {
        std::optional<bool> torEnabled;
        std::optional<bool> p2pEnabled;
        std::optional<bool> autoDeleteEnabled;
        std::optional<QString> autoDeleteTimer;
        std::optional<bool> notificationsSound;
        std::optional<bool> notificationsVibration;
        std::optional<bool> notificationsPreview;
        std::optional<QString> avatarPath;
        std::optional<QString> torProxy;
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
