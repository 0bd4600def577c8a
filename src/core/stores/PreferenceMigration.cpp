/*
 * Reads preferences with a check on the stored kind. readText and readFlag return nullopt for an
 * absent key and throw when the kind is wrong. takeOverText builds on readText to move a text from
 * an older key.
 */
#include "stores/PreferenceMigration.h"

#include "storage/PreferencesStore.h"

#include <stdexcept>

namespace corvane {

std::optional<QString> readText(const PreferencesStore &prefs, const QString &key)
{
    const auto kind = prefs.kindOf(key);
    if (!kind) {
        return std::nullopt;
    }
    // The store's value kinds are text and boolean, so a non-text value is reported as a boolean.
    if (*kind != PreferencesStore::Kind::text) {
        throw std::runtime_error(("\"" + key + "\" holds a boolean, not a text").toStdString());
    }
    return prefs.getString(key);
}

std::optional<bool> readFlag(const PreferencesStore &prefs, const QString &key)
{
    const auto kind = prefs.kindOf(key);
    if (!kind) {
        return std::nullopt;
    }
    if (*kind != PreferencesStore::Kind::boolean) {
        throw std::runtime_error(("\"" + key + "\" holds a text, not a boolean").toStdString());
    }
    return prefs.getBool(key);
}

std::optional<QString> takeOverText(PreferencesStore &prefs, const QString &key, const QString &olderKey)
{
    // If the current key holds a value, it is returned as is, even when the older key also holds
    // one; the older key is then left untouched.
    if (auto current = readText(prefs, key)) {
        return current;
    }
    auto older = readText(prefs, olderKey);
    if (older) {
        // Writing before removing means a failure between the two leaves the value under both
        // keys, never under neither.
        prefs.setString(key, *older);
        prefs.remove(olderKey);
    }
    return older;
}

} // namespace corvane
