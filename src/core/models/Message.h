#pragma once

#include "models/RecordEnums.h"
#include "models/RecordJson.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvane {

// How a message travelled, as far as this side saw it. Outgoing: how it was
// sealed, for how many group members, how many times it was posted and
// whether it waited in the outbox. Received: how it was sealed.
struct MessageTravel {
    MessageSealing sealing = MessageSealing::unknown;
    int recipients = 0; // group members it was sealed for (0 for a direct chat)
    int tries = 0;      // posts attempted
    bool waited = false;

    bool operator==(const MessageTravel &) const = default;
    bool isKnown() const { return *this != MessageTravel{}; }
};

// Every field of a Message, with the defaults of a new record. senderId is the
// local user id for outgoing messages and the sender's whole public key text
// for received ones; text is absent when a received message could not be
// decrypted.
struct MessageFields {
    QString id{};
    QString chatId{};
    QString senderId{};
    std::optional<QString> text{};
    MessageType type = MessageType::text;
    std::optional<QString> imagePath{};
    QDateTime timestamp{};
    MessageStatus status = MessageStatus::pending;
    bool isOutgoing = false;
    std::optional<QString> encryptedPayload{};
    // Outgoing: when the first receipt saying so came (a read one also
    // sets readAt). Received: readAt is when the user read it. Absent when
    // not known (an older history kept no times).
    std::optional<QDateTime> deliveredAt{};
    std::optional<QDateTime> readAt{};
    MessageTravel travel{};
};

// One message of a conversation. Immutable: a change makes a new Message
// through copyWith.
class Message {
public:
    explicit Message(MessageFields fields) : f_(std::move(fields)) {}

    // A copy with a new status and, when given, a new id.
    Message copyWith(MessageStatus status, std::optional<QString> id = std::nullopt) const;

    // A copy with these receipt times (those not given are kept).
    Message withTimes(std::optional<QDateTime> deliveredAt, std::optional<QDateTime> readAt) const;
    Message withTravel(MessageTravel travel) const;

    // The ten keys in field order, absent values written as null; then
    // "deliveredAt", "readAt" and "travel" only when known.
    Json toJson() const;
    // Throws RecordError for a missing "id", "chatId", "senderId" or
    // "timestamp", a value of the wrong type, an unknown enumeration name or
    // a time out of range.
    static Message fromJson(const Json &json);

    // "HH:mm" of the timestamp in local time, 24-hour clock.
    QString displayTime() const;

    const MessageFields &fields() const { return f_; }
    const QString &id() const { return f_.id; }
    const QString &chatId() const { return f_.chatId; }
    const QString &senderId() const { return f_.senderId; }
    const std::optional<QString> &text() const { return f_.text; }
    MessageType type() const { return f_.type; }
    const std::optional<QString> &imagePath() const { return f_.imagePath; }
    const QDateTime &timestamp() const { return f_.timestamp; }
    MessageStatus status() const { return f_.status; }
    bool isOutgoing() const { return f_.isOutgoing; }
    const std::optional<QString> &encryptedPayload() const { return f_.encryptedPayload; }
    const std::optional<QDateTime> &deliveredAt() const { return f_.deliveredAt; }
    const std::optional<QDateTime> &readAt() const { return f_.readAt; }
    const MessageTravel &travel() const { return f_.travel; }

private:
    MessageFields f_;
};

} // namespace corvane
