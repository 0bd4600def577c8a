/*
 * Holds one profile's three folders and builds the store file paths under them. It also keeps the
 * process-wide profile: app() fills it from standard() on first use unless setApp came first.
 * Profiles from inDirectory also remember their root, which folder() reports.
 */
#include "storage/Profile.h"

#include <QDir>
#include <QStandardPaths>

#include <optional>

namespace corvane {
namespace {

std::optional<Profile> &appProfile()
{
    // A function-local static, built on first use, so setApp and app() share one slot.
    static std::optional<Profile> profile;
    return profile;
}

// An empty folder stays empty: it means "not known" to the stores.
QString withoutTrailingSlash(const QString &dir)
{
    // cleanPath drops a trailing slash and extra separators, e.g. "/x/data/" becomes "/x/data".
    return dir.isEmpty() ? dir : QDir::cleanPath(dir);
}

} // namespace

Profile::Profile(QString documentsDir, QString dataDir, QString configDir)
    : documentsDir_(withoutTrailingSlash(documentsDir)), dataDir_(withoutTrailingSlash(dataDir)),
      configDir_(withoutTrailingSlash(configDir))
{
}

Profile Profile::standard()
{
    return Profile(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation),
                   QStandardPaths::writableLocation(QStandardPaths::AppDataLocation),
                   QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

Profile Profile::inDirectory(const QString &dir)
{
    // A relative DIR is resolved against the working folder at the time of the call.
    const QString root = QDir(dir).absolutePath();
    Profile profile(root + QStringLiteral("/documents"), root + QStringLiteral("/data"),
                    root + QStringLiteral("/config"));
    profile.root_ = root;
    return profile;
}

QString Profile::cannotWrite(const QString &reason) const
{
    return QStringLiteral("cannot write to the profile at %1: %2").arg(folder(), reason);
}

QString Profile::secureStoragePath() const
{
    return documentsDir_ + QStringLiteral("/corvane_secure_storage") + QStringLiteral(".json");
}

QString Profile::preferencesPath() const
{
    return dataDir_ + QStringLiteral("/preferences.sqlite");
}

QString Profile::storageKeyPath() const
{
    return configDir_ + QStringLiteral("/storage.key");
}

const Profile &Profile::app()
{
    auto &profile = appProfile();
    if (!profile) {
        // Filled only once: later calls return the same profile until setApp replaces it.
        profile = standard();
    }
    return *profile;
}

void Profile::setApp(const Profile &profile)
{
    // Assigns into the engaged optional, so references returned earlier by app() now see the new
    // folders.
    appProfile() = profile;
}

} // namespace corvane
