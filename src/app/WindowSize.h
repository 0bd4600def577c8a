#pragma once

#include <QSize>

namespace corvane {

class PreferencesStore;

// The main window's size across runs, kept in the profile's preferences.
QSize storedWindowSize(const PreferencesStore &prefs, QSize fallback);
void storeWindowSize(PreferencesStore &prefs, QSize size);

} // namespace corvane
