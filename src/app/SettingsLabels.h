#pragma once

#include <QString>

#include <optional>

namespace corvane {

class S;

// The texts and colour choices of the settings screen that are more than a
// lookup.

// "5m", "1h", "24h", "7d" as their texts; any other timer as stored.
QString autoDeleteLabel(const S &texts, const QString &timer);

// The auto-delete row's subtitle: "Timer: 1 hour" when on, "Disabled" when off.
QString autoDeleteSubtitle(const S &texts, bool enabled, const QString &timer);

// How a threat's impact label is coloured.
enum class ImpactTone {
    low,    // tertiary on tertiary container
    medium, // secondary on secondary container
    high,   // error on error container
};

// Compared with the impact texts of the same language: the low text is low,
// the medium text medium, anything else high.
ImpactTone impactTone(const S &texts, const QString &impact);

// The name the profile header shows: the account's name, or the "user"
// text only when it has none at all (a blank name stays blank).
QString profileName(const S &texts, const std::optional<QString> &displayName);

// "ID: " and the key's first 8 characters, or the "not registered" text.
QString profileIdLine(const S &texts, const std::optional<QString> &publicKey);

// The key row's subtitle: the key's first 16 characters and "...", or the
// "not generated" text.
QString publicKeySubtitle(const S &texts, const std::optional<QString> &publicKey);

} // namespace corvane
