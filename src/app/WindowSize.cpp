/*
 * Saves and restores the main window's size as one "WIDTHxHEIGHT" string in the preferences.
 */
#include "WindowSize.h"

#include "storage/PreferencesStore.h"

#include <QStringList>

namespace corvane {
namespace {

const QString kWindowSize = QStringLiteral("cv_window_size_1");

} // namespace

QSize storedWindowSize(const PreferencesStore &prefs, QSize fallback)
{
    // "1280x800" splits into two parts. A missing value gives a single empty part, and so the
    // fallback.
    const QStringList parts = prefs.getString(kWindowSize).value_or(QString()).split(u'x');
    if (parts.size() != 2) {
        return fallback;
    }
    bool okWidth = false;
    bool okHeight = false;
    const QSize size(parts[0].toInt(&okWidth), parts[1].toInt(&okHeight));
    // A size from a bigger screen, or nonsense, gives the default.
    if (!okWidth || !okHeight || size.width() < 200 || size.height() < 200 || size.width() > 10000 ||
        size.height() > 10000) {
        // Example: "150x800" or "1280x20000" returns the fallback.
        return fallback;
    }
    return size;
}

void storeWindowSize(PreferencesStore &prefs, QSize size)
{
    prefs.setString(kWindowSize, QString::number(size.width()) + u'x' + QString::number(size.height()));
}

} // namespace corvane
