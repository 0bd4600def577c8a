/*
 * Runs the outbox: rounds that post the messages still waiting in the history, oldest first across
 * chats. request hands each round to CoalescedRuns, which calls round. A round needs a Deliver
 * callback and, when Ready is set, a yes from it; it then takes messages from oldestWaiting and
 * awaits Deliver on each until the relay disconnects, nothing waits, or one waits again. The
 * single-shot timer and each reconnect start new rounds; postponed grows the pause, while
 * delivered and a reconnect reset it to one second. started and ended keep the ids this process is
 * posting, so only other "sending" messages count as left-overs.
 */
#include "stores/chat/ChatOutbox.h"
#include "stores/chat/ChatLog.h"
#include "stores/chat/ChatStateHost.h"
#include "stores/chat/CoalescedRuns.h"

#include "network/RelayClient.h"

#include <QTimer>

#include <algorithm>

namespace corvane {

ChatOutbox::ChatOutbox(RelayClient &relay, ChatStateHost &store, QObject *parent)
    : QObject(parent), m_relay(relay), m_store(store),
      m_runs(std::make_unique<CoalescedRuns>([this] { return round(); })), m_retry(new QTimer(this))
{
    m_retry->setSingleShot(true);
    QObject::connect(m_retry, &QTimer::timeout, this, &ChatOutbox::request);
    QObject::connect(&m_relay, &RelayClient::connectionState, this, [this](bool connected) {
        if (connected) {
            m_pause = std::chrono::seconds(1);
            request();
        }
    });
}

ChatOutbox::~ChatOutbox() = default;

bool ChatOutbox::isWaiting(const Message &message) const
{
    return message.isOutgoing() &&
           (message.status() == MessageStatus::pending ||
            (message.status() == MessageStatus::sending && !m_inFlight.contains(message.id())));
}

bool ChatOutbox::mustWait(const QString &chatId) const
{
    if (m_sending) {
        return true;
    }
    const MessageList list = m_store.state().messages.value(chatId);
    // Waiting messages are among the newest: look from the end.
    return std::any_of(list.crbegin(), list.crend(), [this](const Message &m) { return isWaiting(m); });
}

void ChatOutbox::request()
{
    m_runs->request();
}

void ChatOutbox::postponed(std::optional<std::chrono::seconds> wait)
{
    // The timer waits the relay's wait or else the current pause, never under a second; the pause
    // then doubles up to kLongestPause, giving 1, 2, 4, 8, 16, 32, then 60 s.
    const std::chrono::seconds pause = std::max(wait.value_or(m_pause), std::chrono::seconds(1));
    m_pause = std::min(m_pause * 2, kLongestPause);
    m_retry->start(pause);
}

void ChatOutbox::delivered()
{
    m_pause = std::chrono::seconds(1);
}

std::optional<Message> ChatOutbox::oldestWaiting(const QSet<QString> &tried) const
{
    std::optional<Message> oldest;
    const MessageMap &messages = m_store.state().messages;
    for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
        // The first waiting message of each chat: the rest follow it.
        for (const Message &message : it.value()) {
            if (!isWaiting(message)) {
                continue;
            }
            if (!tried.contains(message.id()) && (!oldest || message.timestamp() < oldest->timestamp())) {
                oldest = message;
            }
            // The break comes after the chat's first waiting message even when it was tried, so a
            // message that waits again holds back the rest of its chat for this round.
            break;
        }
    }
    return oldest;
}

QCoro::Task<> ChatOutbox::round()
{
    if (!m_deliver || (m_ready && !m_ready())) {
        co_return;
    }
    QSet<QString> tried;
    m_sending = true;
    // Only while connected: each try seals the message again, and a contact
    // keeps only so many skipped ratchet keys.
    while (m_relay.isConnected()) {
        const std::optional<Message> next = oldestWaiting(tried);
        if (!next) {
            break;
        }
        // Marked before the await, so no message is taken twice in one round, whatever its status
        // afterwards.
        tried.insert(next->id());
        chatLog(QStringLiteral("Outbox: sending waiting message ") + next->id());
        auto delivering = m_deliver(*next);
        if (!co_await delivering) {
            break; // it waits again; the timer or the connection brings the next round
        }
    }
    m_sending = false;
}

} // namespace corvane
