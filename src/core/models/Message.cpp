#include "models/Message.h"

namespace corvane {

using namespace recordjson;

Message Message::copyWith(MessageStatus status, std::optional<QString> id) const
{
    MessageFields next = f_;
    next.status = status;
    if (id) {
        next.id = std::move(*id);
    }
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
    return Message(std::move(f));
}

QString Message::displayTime() const
{
    const QTime local = f_.timestamp.toLocalTime().time();
    return QStringLiteral("%1:%2")
        .arg(local.hour(), 2, 10, QLatin1Char('0'))
        .arg(local.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace corvane
