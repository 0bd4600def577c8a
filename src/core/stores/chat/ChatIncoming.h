#pragma once

#include "crypto/CryptoFFI.h"
#include "models/Chat.h"
#include "models/Message.h"
#include "network/RelayClient.h"
#include "protocol/Frames.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <optional>

namespace corvane {

class ChatAcknowledgements;
class ChatGroups;
class ChatSessions;
class ChatStateHost;

// The incoming pipeline of the chat store: files each frame from the relay
// (a typing notice, a receipt, or a message), decrypts a message with its
// chat's session, stores it, and acknowledges it to the relay once it is on
// disk (the relay keeps it until then).
//
// A message is filed in the chat of its sender's user id, and only when the
// sender's full key is the one that chat is pinned to: another key's frames
// are held apart (ChatSessions) and the chat shows the key change. A repeat
// (same sender, same id) is dropped, and acknowledged again.
class ChatIncoming : public QObject {
    Q_OBJECT

public:
    ChatIncoming(const CryptoFFI &crypto, ChatSessions &sessions, ChatAcknowledgements &acks,
                 ChatStateHost &store, QObject *parent = nullptr);

    // Frames wait, in arrival order, until the chat history is loaded (this)
    // and the sessions are (ChatSessions::loaded), so nothing is decrypted
    // without its session or filed twice.
    void historyLoaded();
    void releaseWaiting();
    bool isReady() const;

    QCoro::Task<> file(protocol::Json frame);
    // Group payloads, and receipts for group messages, go to the groups.
    void setGroups(ChatGroups *groups) { m_groups = groups; }

    // A message of this chat changed, maybe to its final id (a send that
    // finished): a receipt that came before it is applied now.
    void messagesChanged(const QString &chatId);

    // Forgets the frames and early receipts that wait (logout).
    void clear()
    {
        m_waiting.clear();
        m_earlyReceipts.clear();
        m_caughtUpPending = false;
    }

Q_SIGNALS:
    // A receipt for one of the user's messages came.
    void receiptArrived(const QString &messageId);
    // The relay's "caught up" came, and every frame before it has been
    // filed (its messages handed to the store, to be saved).
    void caughtUp();
    // A received message carried its sender's display name.
    void nameAnnounced(const QString &chatId, const QString &name);

private:
    struct Decrypted {
        std::optional<QString> text;
        ChatProtection protection = ChatProtection::unknown;
        std::optional<QString> senderName;
    };
    void fileTyping(const protocol::TypingFrame &frame);
    void fileReceipt(const protocol::ReceiptFrame &frame);
    // Sets the status of the messages with this id, saves and owes the relay
    // the receipt's acknowledgement; false when no message has the id.
    // The receipt on the outgoing message it names (in the chat of `from`,
    // when named); false when there is none (yet).
    bool applyReceipt(const QString &messageId, const QString &kind, const std::optional<QString> &from);
    QCoro::Task<> fileMessage(protocol::Json frame);
    // The chat's preview and unread count for a new message; a new chat for
    // an unknown sender.
    void noteInChat(const QString &senderId, const QString &senderKey, const QDateTime &time);
    // `time`: the frame's, in milliseconds (the legacy envelope is read with it).
    QCoro::Task<Decrypted> decrypt(protocol::MessageFrame frame, QString senderId, QString senderKey,
                                   qint64 time);
    void store(Message message, ChatProtection protection);
    // A message with this id from this sender is already stored.
    bool alreadyReceived(const QString &senderKey, const QString &id);
    // True when the chat of the frame's sender id is pinned to another key:
    // the frame is then held apart and the chat shows the key change.
    bool holdIfForeignKey(const QString &senderId, const QString &senderKey, const protocol::Json &frame);

    const CryptoFFI &m_crypto;
    ChatSessions &m_sessions;
    ChatAcknowledgements &m_acks;
    ChatStateHost &m_store;
    ChatGroups *m_groups = nullptr;
    bool m_historyLoaded = false;
    std::deque<protocol::Json> m_waiting;
    // Receipts for ids no message has (yet), by message id: a message still
    // on its way (its post not answered) can be overtaken by its own receipt.
    // They are not acknowledged, so the relay also hands them out again at
    // the next connection.
    struct EarlyReceipt {
        QString kind;
        std::optional<QString> from;
    };
    QHash<QString, EarlyReceipt> m_earlyReceipts;
    // Messages (sender id/message id) being filed right now (they wait for a
    // session set-up), so a repeat arriving meanwhile is dropped.
    QSet<QString> m_inFlight;
    // "caught up" came while frames before it were still being filed.
    bool m_caughtUpPending = false;
    void emitCaughtUpWhenFiled();
};

} // namespace corvane
