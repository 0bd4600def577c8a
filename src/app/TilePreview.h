#pragma once

#include "models/Chat.h"
#include "models/Message.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace corvane {

// What a chat's tile says of its newest message.
struct TilePreview {
    // The text on one line (line breaks and runs of blanks become one blank).
    QString text;
    // Written by the user (the tile puts "You: " before it).
    bool own = false;
    // A received message that could not be decrypted: the tile shows the
    // localized "encrypted message" text instead.
    bool undecryptable = false;
    QDateTime time;
};

// From the newest message in memory, else from the preview the chat keeps.
TilePreview tilePreview(const Chat &chat, const QList<Message> *messages);

// The time of day for a moment of today (local time), else the date.
QString tileTime(const QDateTime &time, const QDateTime &now, const QLocale &locale);

} // namespace corvane
