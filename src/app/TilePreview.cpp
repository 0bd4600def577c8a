/*
 * Builds what a chat tile shows of its newest message, and the time label beside it. tilePreview
 * prefers the loaded messages and falls back to the chat's stored preview. tileTime formats the
 * preview's time relative to now.
 */
#include "TilePreview.h"

#include "stores/chat/EncryptedPreview.h"

namespace corvane {

TilePreview tilePreview(const Chat &chat, const QList<Message> *messages)
{
    TilePreview preview;
    // A null or empty list falls back to the chat's stored preview.
    if (messages && !messages->isEmpty()) {
        const Message &newest = messages->constLast();
        preview.own = newest.isOutgoing();
        // Undecryptable means a received message with no text; an own message without text never
        // counts.
        preview.undecryptable = !newest.isOutgoing() && !newest.text();
        preview.text = newest.text().value_or(QString()).simplified();
        preview.time = newest.timestamp();
        return preview;
    }
    const QString stored = chat.lastMessage().value_or(QString());
    // A received message's preview was once kept as this fixed text.
    preview.undecryptable = stored == encryptedPreview();
    preview.text = preview.undecryptable ? QString() : stored.simplified();
    preview.time = chat.lastMessageTime().value_or(QDateTime());
    return preview;
}

QString tileTime(const QDateTime &time, const QDateTime &now, const QLocale &locale)
{
    if (!time.isValid()) {
        return {};
    }
    const QDateTime local = time.toLocalTime();
    // A moment from today gives "14:05"; one from yesterday gives the locale's short date.
    if (local.date() == now.toLocalTime().date()) {
        // The clock the bubbles show (24 hours), whatever the locale's own.
        return local.time().toString(QStringLiteral("HH:mm"));
    }
    return locale.toString(local.date(), QLocale::ShortFormat);
}

} // namespace corvane
