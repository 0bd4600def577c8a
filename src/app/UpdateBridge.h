#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class SettingsNotifier;
class UpdateNotifier;

// The update store as QML reads it: its state and its three operations.
// The operations' coroutines are started here; they report through the state.
class UpdateBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Updates)
    QML_SINGLETON
    // "idle", "checking", "available", "downloading", "extracting", "ready" or "error".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY changed)
    // The changelog as the banner shows it: cut to 200 characters and "...".
    Q_PROPERTY(QString changelogPreview READ changelogPreview NOTIFY changed)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY changed)
    // The last failure's description; empty when the state holds none.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // The installation is not the user's to write: the system's packages update it.
    Q_PROPERTY(bool managedBySystem READ managedBySystem CONSTANT)
    // False in a build without a release key: no update is ever offered.
    Q_PROPERTY(bool enabled READ enabled CONSTANT)

public:
    // settings: Tor mode decides the way to the relay's host, so no check
    // starts before they are read.
    UpdateBridge(UpdateNotifier &updates, SettingsNotifier &settings, QObject *parent = nullptr);
    static UpdateBridge *create(QQmlEngine *, QJSEngine *);

    QString status() const;
    QString latestVersion() const;
    QString changelogPreview() const;
    double downloadProgress() const;
    QString errorMessage() const;
    bool managedBySystem() const;
    bool enabled() const;

    // The text cut to its first 200 UTF-16 code units followed by "..." when longer.
    Q_INVOKABLE static QString shortenChangelog(const QString &text);

    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void downloadAndPrepareUpdate();
    Q_INVOKABLE void applyUpdate();

Q_SIGNALS:
    void changed();

private:
    UpdateNotifier &m_updates;
    SettingsNotifier &m_settings;
    // A check asked for before the settings were read waits for them.
    bool m_checkWaiting = false;
};

} // namespace corvane
