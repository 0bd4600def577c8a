#pragma once

#include "MessageListModel.h"
#include "ReadMarks.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace corvane {

class ChatNotifier;
class SendModeNotifier;

// What one open conversation does beside showing: sending, the send keys,
// the typing notices, the read receipts of the rows on screen and the peer's
// typing line. QML makes one per opened conversation and gives it the chat id.
class Conversation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString chatId READ chatId WRITE setChatId NOTIFY chatIdChanged)
    Q_PROPERTY(corvane::MessageListModel *messages READ messages NOTIFY chatIdChanged)
    Q_PROPERTY(bool peerTyping READ peerTyping NOTIFY peerTypingChanged)
    // Another key claims this contact and waits for the user's decision.
    Q_PROPERTY(bool keyChangePending READ keyChangePending NOTIFY keyChangePendingChanged)

public:
    // For QML: works on the app's stores.
    explicit Conversation(QObject *parent = nullptr);
    Conversation(ChatNotifier &store, SendModeNotifier &sendMode, QObject *parent = nullptr);
    ~Conversation() override;

    QString chatId() const { return m_chatId; }
    void setChatId(const QString &chatId);
    MessageListModel *messages() const { return m_messages; }
    bool peerTyping() const;
    bool keyChangePending() const { return m_keyChangePending; }

    // The screen is on show: the store learns the active chat, unread is cleared.
    Q_INVOKABLE void open();
    // The screen is closing: no active chat; a pending typing withdrawal is dropped.
    Q_INVOKABLE void close();
    // Sends the trimmed text; false (nothing sent) when it is blank.
    Q_INVOKABLE bool send(const QString &text);
    // A key press in the message field: true when it asks to send (the key
    // is consumed), false when the field should handle it as usual.
    Q_INVOKABLE bool isSendKey(int key, int modifiers, bool autoRepeat);
    // The field's text or caret changed.
    Q_INVOKABLE void textEdited(const QString &text);
    // The rows under the top and bottom edges of the list's viewport (see
    // ReadMarks::take); the incoming unread ones between are reported read.
    Q_INVOKABLE void rowsVisible(int topRow, int bottomRow);

    // How long after the last edit the typing notice is withdrawn (tests shorten it).
    void setTypingIdle(int milliseconds) { m_typingTimer.setInterval(milliseconds); }

Q_SIGNALS:
    void chatIdChanged();
    void peerTypingChanged();
    void keyChangePendingChanged();
    // A message was handed to the store: the list should scroll to the newest.
    void sent();

private:
    QCoro::Task<> sendNow(QString text);
    void withdrawTyping();
    void readKeyChange();

    ChatNotifier &m_store;
    SendModeNotifier &m_sendMode;
    QString m_chatId;
    MessageListModel *m_messages = nullptr;
    ReadMarks m_marks;
    QTimer m_typingTimer;
    bool m_typingSent = false;
    bool m_open = false;
    bool m_keyChangePending = false;
};

} // namespace corvane
