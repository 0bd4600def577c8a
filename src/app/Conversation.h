#pragma once

#include "MessageListModel.h"
#include "ReadMarks.h"
#include "models/RecordEnums.h"

#include "models/Chat.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace corvane {

class ChatNotifier;
class SendModeNotifier;

// One open conversation: the chat as it is now (its fields follow every
// change of the chat in the store), and what the screen does beside showing:
// sending, the send keys, the typing notices, the read receipts of the rows on
// screen and the peer's typing line. QML makes one per opened conversation and
// gives it the chat id.
class Conversation : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString chatId READ chatId WRITE setChatId NOTIFY chatIdChanged)
    Q_PROPERTY(corvane::MessageListModel *messages READ messages NOTIFY chatIdChanged)
    Q_PROPERTY(bool peerTyping READ peerTyping NOTIFY peerTypingChanged)
    // The chat's fields; empty texts while there is no such chat.
    Q_PROPERTY(bool exists READ exists NOTIFY chatChanged)
    Q_PROPERTY(QString name READ name NOTIFY chatChanged)
    Q_PROPERTY(QString initial READ initial NOTIFY chatChanged)
    // The contact's key, empty for a chat without one.
    Q_PROPERTY(QString peerKey READ peerKey NOTIFY chatChanged)
    Q_PROPERTY(Trust trust READ trust NOTIFY chatChanged)
    // How the chat's messages travel, as far as known.
    Q_PROPERTY(Protection protection READ protection NOTIFY chatChanged)
    // Another key that claims this contact and waits for the user's decision
    // (empty when none does).
    Q_PROPERTY(QString pendingKey READ pendingKey NOTIFY chatChanged)
    Q_PROPERTY(bool keyChangePending READ keyChangePending NOTIFY keyChangePendingChanged)
    // A group chat (its bubbles show who wrote them).
    Q_PROPERTY(bool isGroup READ isGroup NOTIFY chatChanged)
    // Why nothing can be sent here, as the catalogue key of the text that
    // says so: "cannotSendNoKey", "cannotSendOldGroup" or
    // "cannotSendNotMember"; empty when the chat can send.
    Q_PROPERTY(QString cannotSend READ cannotSend NOTIFY chatChanged)
    // Why the last send in this chat failed, as a catalogue key ("" when it
    // did not): the session with the contact could not start.
    Q_PROPERTY(QString sendProblem READ sendProblem NOTIFY sendProblemChanged)

public:
    // TrustLevel and ChatProtection as QML reads them (its enumeration
    // values start with a capital).
    enum class Trust {
        Verified = int(TrustLevel::verified),
        Unverified = int(TrustLevel::unverified),
        Changed = int(TrustLevel::changed),
        Blocked = int(TrustLevel::blocked),
    };
    Q_ENUM(Trust)
    enum class Protection {
        Unknown = int(ChatProtection::unknown),
        Unencrypted = int(ChatProtection::unencrypted),
        Legacy = int(ChatProtection::legacy),
        DoubleRatchet = int(ChatProtection::doubleRatchet),
    };
    Q_ENUM(Protection)

    // For QML: works on the app's stores.
    explicit Conversation(QObject *parent = nullptr);
    Conversation(ChatNotifier &store, SendModeNotifier &sendMode, QObject *parent = nullptr);
    ~Conversation() override;

    QString chatId() const { return m_chatId; }
    void setChatId(const QString &chatId);
    MessageListModel *messages() const { return m_messages; }
    bool peerTyping() const;
    bool exists() const { return m_chat.has_value(); }
    QString name() const;
    QString initial() const;
    QString peerKey() const;
    Trust trust() const;
    Protection protection() const;
    QString pendingKey() const;
    bool keyChangePending() const { return m_chat && m_chat->pendingPeerKey(); }
    bool isGroup() const { return m_chat && m_chat->type() == ChatType::group; }
    QString cannotSend() const;
    QString sendProblem() const { return m_sendProblem; }

    // The screen is on show: the store learns the active chat, unread is cleared.
    Q_INVOKABLE void open();
    // The screen is closing: no active chat; a pending typing withdrawal is dropped.
    Q_INVOKABLE void close();
    // Sends the trimmed text; false (nothing sent) when it is blank, or
    // longer than a message may be (tooLong() tells the screen; the field
    // keeps the text).
    Q_INVOKABLE bool send(const QString &text);
    // A message that failed goes back to the outbox; one that has not gone
    // out (failed or waiting) can be deleted.
    Q_INVOKABLE void retry(const QString &messageId);
    Q_INVOKABLE void deleteUnsent(const QString &messageId);
    // Removes the message from this device only.
    Q_INVOKABLE void deleteForMe(const QString &messageId);
    // What the message's info shows: "outgoing", "status" (its name),
    // "sent" (date and time in full), "delivered" and "read" (reached that
    // status; for a received message, read by the user), "deliveredAt" and
    // "readAt" (date and time in full, "" when not known), "travel" (the
    // catalogue key of how it was sealed, or of how the chat's messages
    // travel when that is not known), "recipients" (group members it was
    // sealed for, its %1), "tries" (sending attempts) and "waited" (it
    // waited in the outbox). Empty for an unknown id.
    Q_INVOKABLE QVariantMap info(const QString &messageId) const;
    // A key press in the message field: "send" (send the text), "newLine"
    // (put a line break at the caret), "swallow" (a held send key: nothing)
    // or "" (the field handles it as usual).
    Q_INVOKABLE QString keyAction(int key, int modifiers, bool autoRepeat);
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
    // The chat's fields changed (or the chat came or went).
    void chatChanged();
    void keyChangePendingChanged();
    void sendProblemChanged();
    // A message was handed to the store: the list should scroll to the newest.
    void sent();
    // A text over the limit was not sent.
    void tooLong();

private:
    QCoro::Task<> sendNow(QString text);
    void withdrawTyping();
    // Takes the chat from the store; the notices follow what changed.
    void readChat();

    ChatNotifier &m_store;
    SendModeNotifier &m_sendMode;
    QString m_chatId;
    MessageListModel *m_messages = nullptr;
    ReadMarks m_marks;
    QTimer m_typingTimer;
    bool m_typingSent = false;
    QString m_sendProblem;
    void setSendProblem(const QString &key);
    bool m_open = false;
    // The chat as last read from the store.
    std::optional<Chat> m_chat;
};

} // namespace corvane
