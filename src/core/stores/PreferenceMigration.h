#pragma once

#include <QString>

#include <optional>

namespace corvane {

class PreferencesStore;

// Reads of the preferences store that treat a value of the wrong kind as an
// error (a text where a boolean belongs, or the other way round).
std::optional<QString> readText(const PreferencesStore &prefs, const QString &key);
std::optional<bool> readFlag(const PreferencesStore &prefs, const QString &key);

// Moves a text stored under an older key to `key` (written, then the older
// key removed) when `key` holds nothing. Returns the value found under either.
std::optional<QString> takeOverText(PreferencesStore &prefs, const QString &key, const QString &olderKey);

} // namespace corvane
