#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class ClientSession;
class LocaleNotifier;
class S;

// The settings, the send key and the interface language as QML reads and
// changes them, with the settings screen's labels and its account actions
// (avatar, log out, reset). Every value comes from a store; setters forward.
class SettingsBridge : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Settings)
    QML_SINGLETON
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
    Q_PROPERTY(bool torEnabled READ torEnabled NOTIFY changed)
    Q_PROPERTY(bool p2pEnabled READ p2pEnabled NOTIFY changed)
    Q_PROPERTY(bool autoDeleteEnabled READ autoDeleteEnabled NOTIFY changed)
    // "5m", "1h", "24h", "7d" or whatever an older version stored.
    Q_PROPERTY(QString autoDeleteTimer READ autoDeleteTimer NOTIFY changed)
    // "Timer: 24 hours" or "Disabled", in the interface's language.
    Q_PROPERTY(QString autoDeleteSubtitle READ autoDeleteSubtitle NOTIFY changed)
    Q_PROPERTY(bool notificationsSound READ notificationsSound NOTIFY changed)
    Q_PROPERTY(bool notificationsVibration READ notificationsVibration NOTIFY changed)
    Q_PROPERTY(bool notificationsPreview READ notificationsPreview NOTIFY changed)
    // The stored avatar path, empty when none was picked.
    Q_PROPERTY(QString avatarPath READ avatarPath NOTIFY changed)
    // The avatar picture's URL when its file exists, else empty.
    Q_PROPERTY(QUrl avatarUrl READ avatarUrl NOTIFY changed)
    // A path is stored but its file is gone.
    Q_PROPERTY(bool avatarMissing READ avatarMissing NOTIFY changed)
    // The profile header and the key row, in the interface's language.
    Q_PROPERTY(QString profileName READ profileName NOTIFY changed)
    Q_PROPERTY(QString profileInitial READ profileInitial NOTIFY changed)
    Q_PROPERTY(QString profileIdLine READ profileIdLine NOTIFY changed)
    Q_PROPERTY(QString publicKeySubtitle READ publicKeySubtitle NOTIFY changed)
    // "enter" or "ctrlEnter".
    Q_PROPERTY(QString sendMode READ sendMode NOTIFY sendModeChanged)
    // The interface language's code and its "flag name" text.
    Q_PROPERTY(QString languageCode READ languageCode NOTIFY languageChanged)
    Q_PROPERTY(QString languageName READ languageName NOTIFY languageChanged)
    // The 15 languages in picker order: {code, flag, nativeName, displayName}.
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)

public:
    SettingsBridge(ClientSession &session, LocaleNotifier &locale, S &texts, QObject *parent = nullptr);
    static SettingsBridge *create(QQmlEngine *, QJSEngine *);

    bool loaded() const;
    bool torEnabled() const;
    bool p2pEnabled() const;
    bool autoDeleteEnabled() const;
    QString autoDeleteTimer() const;
    QString autoDeleteSubtitle() const;
    bool notificationsSound() const;
    bool notificationsVibration() const;
    bool notificationsPreview() const;
    QString avatarPath() const;
    QUrl avatarUrl() const;
    bool avatarMissing() const;
    QString profileName() const;
    QString profileInitial() const;
    QString profileIdLine() const;
    QString publicKeySubtitle() const;
    QString sendMode() const;
    QString languageCode() const;
    QString languageName() const;
    QVariantList languages() const;

    Q_INVOKABLE void setTorEnabled(bool value);
    Q_INVOKABLE void setP2pEnabled(bool value);
    Q_INVOKABLE void setAutoDelete(bool enabled, const QString &timer);
    // Each changes its one switch and keeps the other two.
    Q_INVOKABLE void setNotificationSound(bool value);
    Q_INVOKABLE void setVibration(bool value);
    Q_INVOKABLE void setMessagePreview(bool value);
    // "enter" or "ctrlEnter"; anything else is ignored.
    Q_INVOKABLE void setSendMode(const QString &mode);
    // One of the 15 codes; the whole interface switches at once.
    Q_INVOKABLE void setLanguage(const QString &code);

    // A timer's text ("1 hour"), or the timer itself when it is not one of the four.
    Q_INVOKABLE QString timerLabel(const QString &timer) const;
    // "low", "medium" or "high": how a threat's impact text is coloured.
    Q_INVOKABLE QString impactTone(const QString &impact) const;

    // Copies the picture into the profile (at most 512 pixels a side, PNG)
    // and makes it the avatar. Gives the message to show when the file is
    // not a picture or cannot be copied (nothing changes then), else empty.
    Q_INVOKABLE QString setAvatar(const QUrl &file);
    // Forgets the account here and on disk; the account gate underneath
    // shows the registration screen once it is gone.
    Q_INVOKABLE void logout();

Q_SIGNALS:
    void changed();
    void sendModeChanged();
    void languageChanged();
    // A logout() has erased everything.
    void loggedOut();

private:
    QCoro::Task<> runLogout();

    ClientSession &m_session;
    LocaleNotifier &m_locale;
    S &m_texts;
};

} // namespace corvane
