/*
 * Binds one chat of the chat store to the conversation screen. setChatId swaps in a fresh message
 * list and read marks, and readChat copies the chat out of the store whenever the store reports a
 * change to it, so the property getters read that copy. Sending trims and length-checks the text,
 * then hands it to the outgoing queue in a coroutine that turns a session failure into a catalogue
 * key. Edits raise a typing notice that a single-shot timer withdraws, and open and close tell the
 * store which chat is active; the destructor calls close.
 */
#include "Conversation.h"
#include "SendProblem.h"

#include "AppRoot.h"
#include "ChatSearch.h"
#include "MessageListModel.h"
#include "MessageText.h"
#include "SendKeys.h"
#include "TravelText.h"
#include "logging/Log.h"
#include "session/ClientSession.h"
#include "stores/SendModeNotifier.h"
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/MessageLength.h"

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("ConversationScreen");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

} // namespace

Conversation::Conversation(QObject *parent)
    : Conversation(AppRoot::instance().session().chat, AppRoot::instance().sendMode(), parent)
{
}

Conversation::Conversation(ChatNotifier &store, SendModeNotifier &sendMode, QObject *parent)
    : QObject(parent), m_store(store), m_sendMode(sendMode)
{
    // Single-shot and restarted on every edit, so the notice is withdrawn 3000 ms after the last
    // edit: edits at 0, 1 and 2 seconds withdraw it at 5 seconds.
    m_typingTimer.setSingleShot(true);
    m_typingTimer.setInterval(3000);
    connect(&m_typingTimer, &QTimer::timeout, this, &Conversation::withdrawTyping);
    // The store reports typing for every chat; only this chat's change is passed on.
    connect(&m_store, &ChatNotifier::typingChanged, this, [this](const QString &chatId) {
        if (chatId == m_chatId) {
            Q_EMIT peerTypingChanged();
        }
    });
    connect(&m_store, &ChatNotifier::stateReset, this, &Conversation::peerTypingChanged);
    // Added, changed and removed all re-read, so the chat can appear or vanish while the screen
    // shows it.
    const auto readIfOurs = [this](const QString &chatId) {
        if (chatId == m_chatId) {
            readChat();
        }
    };
    connect(&m_store, &ChatNotifier::chatChanged, this, readIfOurs);
    connect(&m_store, &ChatNotifier::chatAdded, this, readIfOurs);
    connect(&m_store, &ChatNotifier::chatRemoved, this, readIfOurs);
    // A reset replaces the whole state, whatever chat it concerned.
    connect(&m_store, &ChatNotifier::stateReset, this, &Conversation::readChat);
}

Conversation::~Conversation()
{
    close();
}

void Conversation::setChatId(const QString &chatId)
{
    if (chatId == m_chatId) {
        return;
    }
    m_chatId = chatId;
    // The old list is deleted before the new one is made, so QML must drop its reference on
    // chatIdChanged, which the messages property notifies on.
    delete m_messages;
    m_messages = new MessageListModel(m_store, m_chatId, this);
    // Read marks belong to the previous chat's rows and start empty again.
    m_marks = ReadMarks();
    // A failed send in the previous chat must not show as this chat's problem.
    setSendProblem(QString());
    Q_EMIT chatIdChanged();
    Q_EMIT peerTypingChanged();
    readChat();
}

void Conversation::readChat()
{
    // Taken before the copy changes, so keyChangePendingChanged fires only on a real flip, not on
    // every chat change.
    const bool wasPending = keyChangePending();
    const Chat *chat = m_store.state().findChat(m_chatId);
    if (chat) {
        m_chat = *chat;
    } else {
        m_chat.reset();
    }
    Q_EMIT chatChanged();
    if (keyChangePending() != wasPending) {
        Q_EMIT keyChangePendingChanged();
    }
}

QString Conversation::name() const
{
    return m_chat ? m_chat->name() : QString();
}

QString Conversation::initial() const
{
    return m_chat ? nameInitial(m_chat->name()) : QStringLiteral("?");
}

QString Conversation::cannotSend() const
{
    // The store's reason is only tested for presence; the key shown comes from the chat's type.
    if (!m_chat || !m_store.whyCannotSend(m_chatId)) {
        return {};
    }
    if (m_chat->type() != ChatType::group) {
        return QStringLiteral("cannotSendNoKey");
    }
    // A group chat the group store knows means the user is no longer a member; one it does not
    // know is reported as an old group.
    return m_store.groups().isGroup(m_chatId) ? QStringLiteral("cannotSendNotMember")
                                                : QStringLiteral("cannotSendOldGroup");
}

QString Conversation::peerKey() const
{
    return m_chat ? m_chat->peerPublicKey().value_or(QString()) : QString();
}

Conversation::Trust Conversation::trust() const
{
    return Trust(m_chat ? m_chat->peerTrustLevel() : TrustLevel::unverified);
}

Conversation::Protection Conversation::protection() const
{
    return Protection(m_chat ? m_chat->protection() : ChatProtection::unknown);
}

QString Conversation::pendingKey() const
{
    return m_chat ? m_chat->pendingPeerKey().value_or(QString()) : QString();
}

bool Conversation::peerTyping() const
{
    const auto entry = m_store.state().typingUsers.constFind(m_chatId);
    // An entry that exists but holds no typing users counts as nobody typing.
    return entry != m_store.state().typingUsers.cend() && !entry->isEmpty();
}

void Conversation::open()
{
    // With no chat there is nothing to make active or mark read, and m_open stays false so close
    // does nothing.
    if (m_chatId.isEmpty()) {
        return;
    }
    m_open = true;
    m_store.setActiveConversation(m_chatId);
    m_store.markRead(m_chatId);
}

void Conversation::close()
{
    if (!m_open) {
        return;
    }
    m_open = false;
    // Dropped without sending the withdrawal; a notice already sent stays until the peer's side
    // expires it.
    m_typingTimer.stop();
    m_store.setActiveConversation(std::nullopt);
}

bool Conversation::send(const QString &text)
{
    const QString trimmed = text.trimmed();
    log(kComponent, QStringLiteral("_sendMessage called, text=\"") + QString::number(trimmed.size()) +
                        QStringLiteral("\", chatId=") + m_chatId);
    // Whitespace-only text trims to empty and is refused, leaving the field's text as it was.
    if (trimmed.isEmpty()) {
        log(kComponent, QStringLiteral("text is empty, returning"));
        return false;
    }
    // The limit is measured with characterCount on the trimmed text, the same count Composer
    // shows.
    if (characterCount(trimmed) > kMaxMessageLength) {
        log(kComponent, QStringLiteral("text is longer than ") + QString::number(kMaxMessageLength) +
                            QStringLiteral(" characters, not sent"));
        Q_EMIT tooLong();
        return false;
    }
    // The coroutine is started and not awaited, so true means the text was handed over, not that
    // it arrived.
    sendNow(trimmed);
    return true;
}

void Conversation::retry(const QString &messageId)
{
    m_store.retryMessage(m_chatId, messageId);
}

void Conversation::deleteUnsent(const QString &messageId)
{
    m_store.deleteUnsentMessage(m_chatId, messageId);
}

void Conversation::deleteForMe(const QString &messageId)
{
    m_store.deleteMessage(m_chatId, messageId);
}

QVariantMap Conversation::info(const QString &messageId) const
{
    const int row = m_messages ? m_messages->rowOf(messageId) : -1;
    if (row < 0) {
        return {};
    }
    const Message &message = m_messages->messageAt(row);
    const MessageStatus status = message.status();
    const MessageTravel &travel = message.travel();
    const QLocale locale;
    auto timeText = [&](const std::optional<QDateTime> &time) {
        return time ? fullDateTime(*time, locale) : QString();
    };
    return {
        {QStringLiteral("outgoing"), message.isOutgoing()},
        {QStringLiteral("status"), enumName(status)},
        {QStringLiteral("sent"), fullDateTime(message.timestamp(), locale)},
        {QStringLiteral("delivered"), status == MessageStatus::delivered || status == MessageStatus::read},
        {QStringLiteral("read"), status == MessageStatus::read || message.readAt().has_value()},
        {QStringLiteral("deliveredAt"), timeText(message.deliveredAt())},
        {QStringLiteral("readAt"), timeText(message.readAt())},
        {QStringLiteral("travel"), travelKey(travel.sealing, m_chat ? m_chat->protection() : ChatProtection::unknown)},
        {QStringLiteral("recipients"), travel.recipients},
        {QStringLiteral("tries"), travel.tries},
        {QStringLiteral("waited"), travel.waited},
    };
}

QCoro::Task<> Conversation::sendNow(QString text)
{
    // The object may be destroyed while the send is awaited; the guard stops the rest from
    // touching it.
    QPointer<Conversation> alive(this);
    // Copied so a reply for an earlier chat cannot set a problem on the chat shown now.
    const QString chatId = m_chatId;
    setSendProblem(QString());
    auto sending = m_store.outgoing().send(chatId, text);
    const SendResult result = co_await sending;
    if (!alive) {
        co_return;
    }
    if (chatId == m_chatId) {
        // A successful send clears any problem, since the result has no session error.
        setSendProblem(result.sessionError ? sendProblemKey(*result.sessionError) : QString());
    }
    log(kComponent, QStringLiteral("message sent"));
    Q_EMIT sent();
}

void Conversation::setSendProblem(const QString &key)
{
    if (key != m_sendProblem) {
        m_sendProblem = key;
        Q_EMIT sendProblemChanged();
    }
}

QString Conversation::keyAction(int key, int modifiers, bool autoRepeat)
{
    // Only Return and Enter are decided here; every other key goes to the field unchanged.
    if (key != Qt::Key_Return && key != Qt::Key_Enter) {
        return {};
    }
    const auto mods = Qt::KeyboardModifiers(modifiers);
    const SendMode mode = m_sendMode.state();
    // Held keys repeat many times; only the first press is logged.
    if (!autoRepeat) {
        log(kComponent, QStringLiteral("Enter pressed: ctrl=") + flag(mods.testFlag(Qt::ControlModifier)) +
                            QStringLiteral(", shift=") + flag(mods.testFlag(Qt::ShiftModifier)) +
                            QStringLiteral(", mode=") + sendModePrinted(mode));
    }
    switch (sendKeyOutcome(mode, key, mods, autoRepeat)) {
    case SendKeyOutcome::send:
        return QStringLiteral("send");
    case SendKeyOutcome::newLine:
        return QStringLiteral("newLine");
    case SendKeyOutcome::swallow:
        return QStringLiteral("swallow");
    // The field handles the key as usual, which an empty string tells QML.
    case SendKeyOutcome::passOn:
        break;
    }
    return {};
}

void Conversation::textEdited(const QString &text)
{
    // The notice goes out once per burst of typing; blank text refreshes the timer without raising
    // it.
    if (!text.trimmed().isEmpty() && !m_typingSent) {
        m_typingSent = true;
        m_store.sendTypingIndicator(m_chatId, true);
    }
    m_typingTimer.start();
}

void Conversation::withdrawTyping()
{
    // Nothing is sent when no notice went out, so a timeout after blank edits stays silent.
    if (m_typingSent) {
        m_typingSent = false;
        m_store.sendTypingIndicator(m_chatId, false);
    }
}

void Conversation::rowsVisible(int topRow, int bottomRow)
{
    if (!m_messages) {
        return;
    }
    // take returns only rows not already reported, so scrolling back over the same rows sends no
    // second receipt.
    for (const ReadMarks::ToMark &mark : m_marks.take(*m_messages, topRow, bottomRow)) {
        m_store.markMessageRead(m_chatId, mark.messageId, mark.senderId);
    }
}

} // namespace corvane
