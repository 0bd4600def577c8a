#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Drafts;

// The message field of one conversation: what it held is kept as the chat's
// draft (when the user switches chats, and across restarts), and its length is
// measured against the most a message may hold. QML gives it the chat id and
// every edit; it shows the counter once the text nears the limit.
class Composer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString chatId READ chatId WRITE setChatId NOTIFY chatIdChanged)
    // The stored draft of the chat (empty when none); changes when the chat
    // changes, or when the stored drafts come in.
    Q_PROPERTY(QString draft READ draft NOTIFY draftChanged)
    Q_PROPERTY(int length READ length NOTIFY textChanged)
    Q_PROPERTY(int maxLength READ maxLength CONSTANT)
    Q_PROPERTY(bool nearLimit READ nearLimit NOTIFY textChanged)
    Q_PROPERTY(bool tooLong READ tooLong NOTIFY textChanged)

public:
    // For QML: the app's drafts.
    explicit Composer(QObject *parent = nullptr);
    Composer(Drafts *drafts, QObject *parent = nullptr);

    QString chatId() const { return m_chatId; }
    void setChatId(const QString &chatId);
    QString draft() const;
    int length() const { return m_length; }
    static int maxLength();
    // The counter shows from 90 % of the limit on.
    bool nearLimit() const { return m_length * 10 >= maxLength() * 9; }
    bool tooLong() const { return m_length > maxLength(); }

    // The field's text changed.
    Q_INVOKABLE void edited(const QString &text);

Q_SIGNALS:
    void chatIdChanged();
    void draftChanged();
    void textChanged();

private:
    QPointer<Drafts> m_drafts;
    QString m_chatId;
    int m_length = 0;
};

} // namespace corvane
