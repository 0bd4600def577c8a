/*
 * Builds changed copies of a Message and converts it to and from its persisted JSON record, using
 * the recordjson helpers for every typed read and write. Each copy method copies the whole field
 * set, changes only what it is given and returns a new Message, so no instance is altered. Keys
 * that toJson leaves out are read back by fromJson as the field defaults.
 */
#include "models/Message.h"

namespace corvane {

using namespace recordjson;

Message Message::copyWith(MessageStatus status, std::optional<QString> id) const
{
    MessageFields next = f_;
    next.status = status;
    // An absent argument keeps the old value, so this method cannot clear an id, and withTimes
    // cannot clear a time.
    if (id) {
        next.id = std::move(*id);
    }
    return Message(std::move(next));
}

Message Message::withTimes(std::optional<QDateTime> deliveredAt, std::optional<QDateTime> readAt) const
{
    MessageFields next = f_;
    if (deliveredAt) {
        next.deliveredAt = std::move(deliveredAt);
    }
    if (readAt) {
        next.readAt = std::move(readAt);
    }
    return Message(std::move(next));
}

Message Message::withTravel(MessageTravel travel) const
{
    MessageFields next = f_;
    next.travel = travel;
    return Message(std::move(next));
}

Json Message::toJson() const
{
    Json json = Json::object();
    json["id"] = utf8(f_.id);
    json["chatId"] = utf8(f_.chatId);
    json["senderId"] = utf8(f_.senderId);
    json["text"] = textOrNull(f_.text);
    json["type"] = utf8(enumName(f_.type));
    json["imagePath"] = textOrNull(f_.imagePath);
    json["timestamp"] = f_.timestamp.toMSecsSinceEpoch();
    json["status"] = utf8(enumName(f_.status));
    json["isOutgoing"] = f_.isOutgoing;
    json["encryptedPayload"] = textOrNull(f_.encryptedPayload);
    if (f_.deliveredAt) {
        json["deliveredAt"] = timeOrNull(f_.deliveredAt);
    }
    if (f_.readAt) {
        json["readAt"] = timeOrNull(f_.readAt);
    }
    // Travel equal to a default MessageTravel is left out entirely, and fromJson rebuilds that
    // same default when the key is absent.
    if (f_.travel.isKnown()) {
        Json travel = Json::object();
        travel["sealing"] = utf8(enumName(f_.travel.sealing));
        travel["recipients"] = f_.travel.recipients;
        travel["tries"] = f_.travel.tries;
        travel["waited"] = f_.travel.waited;
        json["travel"] = std::move(travel);
    }
    return json;
}

Message Message::fromJson(const Json &json)
{
    const Json &o = requireObject(json, "Message");
    MessageFields f;
    f.id = requiredText(o, "id");
    f.chatId = requiredText(o, "chatId");
    f.senderId = requiredText(o, "senderId");
    f.text = optionalText(o, "text");
    // A missing or null type or status keeps the default (text, pending); a name outside the
    // enumeration throws RecordError.
    if (auto type = optionalText(o, "type")) {
        f.type = messageTypeFromName(*type);
    }
    f.imagePath = optionalText(o, "imagePath");
    f.timestamp = requiredTime(o, "timestamp");
    if (auto status = optionalText(o, "status")) {
        f.status = messageStatusFromName(*status);
    }
    f.isOutgoing = boolOr(o, "isOutgoing", false);
    f.encryptedPayload = optionalText(o, "encryptedPayload");
    f.deliveredAt = optionalTime(o, "deliveredAt");
    f.readAt = optionalTime(o, "readAt");
    // A null travel counts as absent, and any other non-object throws from requireObject. Members
    // missing inside it fall back to the MessageTravel defaults.
    if (const auto travel = o.find("travel"); travel != o.end() && !travel->is_null()) {
        const Json &t = requireObject(*travel, "MessageTravel");
        if (auto sealing = optionalText(t, "sealing")) {
            f.travel.sealing = messageSealingFromName(*sealing);
        }
        f.travel.recipients = optionalInt(t, "recipients").value_or(0);
        f.travel.tries = optionalInt(t, "tries").value_or(0);
        f.travel.waited = boolOr(t, "waited", false);
    }
    return Message(std::move(f));
}

QString Message::displayTime() const
{
    // The stored instant is converted to local time before formatting, and each part is
    // zero-padded to two digits, so 9:05 local time gives "09:05".
    const QTime local = f_.timestamp.toLocalTime().time();
    return QStringLiteral("%1:%2")
        .arg(local.hour(), 2, 10, QLatin1Char('0'))
        .arg(local.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace corvane
