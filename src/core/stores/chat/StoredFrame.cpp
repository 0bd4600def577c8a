/*
 * Writes a StoredFrame as JSON text, with the contact key under "peer" and the frame's own JSON
 * under "frame", and reads such text back. Reading accepts only a ratchet message or a pre-key
 * message and never throws: malformed text gives nothing. withPayload rebuilds a Message through
 * its fields with a new encryptedPayload.
 */
#include "stores/chat/StoredFrame.h"

#include "protocol/ProtocolError.h"

namespace corvane {

QString StoredFrame::toText() const
{
    protocol::Json json;
    json["peer"] = peerKey.toStdString();
    // std::visit calls toJson on whichever alternative the frame holds, so both kinds are written
    // the same way.
    json["frame"] = std::visit([](const auto &record) { return record.toJson(); }, frame);
    return QString::fromStdString(json.dump());
}

std::optional<StoredFrame> StoredFrame::fromText(const QString &text)
{
    try {
        const protocol::Json json = protocol::Json::parse(text.toStdString());
        const auto peer = json.find("peer");
        const auto frame = json.find("frame");
        // Text that is not an object, or that lacks a string "peer" or any "frame", is not a
        // stored frame.
        if (!json.is_object() || peer == json.end() || !peer->is_string() || frame == json.end()) {
            return std::nullopt;
        }
        // Any exception from parsing, here or in Json::parse above, lands in the catch below and
        // gives nothing.
        const protocol::SendBody body = protocol::parseSendBody(*frame);
        // The empty WireTextMessage only lets the struct be built; it is replaced below, or the
        // function returns nothing.
        StoredFrame stored{QString::fromStdString(peer->get<std::string>()), protocol::WireTextMessage{}};
        if (const auto *ratchet = std::get_if<protocol::WireTextMessage>(&body)) {
            stored.frame = *ratchet;
        } else if (const auto *opening = std::get_if<protocol::PreKeyMessage>(&body)) {
            stored.frame = *opening;
        } else {
            return std::nullopt;
        }
        return stored;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

QString StoredFrame::id() const
{
    // Both alternatives carry an id field, so the id is read without knowing which kind is held.
    return QString::fromStdString(std::visit([](const auto &record) { return record.id; }, frame));
}

Message withPayload(const Message &message, std::optional<QString> payload)
{
    MessageFields fields = message.fields();
    fields.encryptedPayload = std::move(payload);
    return Message(std::move(fields));
}

} // namespace corvane
