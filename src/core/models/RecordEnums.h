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

QString enumName(ChatType value);
QString enumName(MessageType value);
QString enumName(MessageStatus value);
QString enumName(TrustLevel value);
QString enumName(ChatProtection value);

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

} // namespace corvane
