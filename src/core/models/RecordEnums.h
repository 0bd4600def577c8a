#pragma once

#include <QString>

namespace corvane {

// The record enumerations. Their persisted form is the value name ("direct");
// their text form is "<Enumeration>.<value>" ("ChatType.direct").
enum class ChatType { direct, group, channel };
enum class MessageType { text, image };
enum class MessageStatus { pending, sending, sent, queued, delivered, read, failed };
enum class TrustLevel { verified, unverified, changed, blocked };
// How a chat's messages travel: not known yet; in the clear (no contact key);
// the legacy envelope (one secret per contact pair, no forward secrecy); a
// Double Ratchet session.
enum class ChatProtection { unknown, unencrypted, legacy, doubleRatchet };
// How one message was sealed: not known (a message kept by an older version,
// or one that has not gone out); the pre-key message that opened a Double
// Ratchet session; an ordinary message of that session; the legacy envelope;
// a group message sealed once per member through each pairwise session.
enum class MessageSealing { unknown, preKey, ratchet, legacy, groupFanOut };

QString enumName(ChatType value);
QString enumName(MessageType value);
QString enumName(MessageStatus value);
QString enumName(TrustLevel value);
QString enumName(ChatProtection value);
QString enumName(MessageSealing value);

QString toString(ChatType value);
QString toString(MessageType value);
QString toString(MessageStatus value);
QString toString(TrustLevel value);

// Exact, case-sensitive lookup of a value name; throws RecordError for any
// other text.
ChatType chatTypeFromName(const QString &name);
MessageType messageTypeFromName(const QString &name);
MessageStatus messageStatusFromName(const QString &name);
TrustLevel trustLevelFromName(const QString &name);
ChatProtection chatProtectionFromName(const QString &name);
MessageSealing messageSealingFromName(const QString &name);

} // namespace corvane
