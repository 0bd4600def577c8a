#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>

namespace corvane {

class ChatGroups;
class ChatNotifier;
class ClientSession;

// One group as its info page shows it: the members (with the trust of the
// direct chat the user keeps with each, where there is one) and the changes
// the user may make: an admin adds, removes and renames; anyone leaves.
// The changes run in the background; the page follows the group's state.
class GroupInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY groupIdChanged)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    // Each {"userId", "name", "admin", "verified", "isMe"}.
    Q_PROPERTY(QVariantList members READ members NOTIFY changed)
    Q_PROPERTY(bool isAdmin READ isAdmin NOTIFY changed)
    Q_PROPERTY(bool isMember READ isMember NOTIFY changed)

public:
    explicit GroupInfo(QObject *parent = nullptr);
    GroupInfo(ClientSession &session, QObject *parent = nullptr);

    QString groupId() const { return m_groupId; }
    void setGroupId(const QString &groupId);
    QString name() const;
    QVariantList members() const;
    bool isAdmin() const;
    bool isMember() const;

    // The contacts with a key who are not members yet, each {"chatId", "name"}.
    Q_INVOKABLE QVariantList candidates() const;
    Q_INVOKABLE void rename(const QString &name);
    Q_INVOKABLE void addMembers(const QStringList &chatIds);
    Q_INVOKABLE void removeMember(const QString &userId);
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void groupIdChanged();
    void changed();

private:
    // Runs a change in the background; a refusal is logged.
    void run(std::function<QCoro::Task<>(ChatGroups &)> change);

    ClientSession &m_session;
    QString m_groupId;
};

} // namespace corvane
