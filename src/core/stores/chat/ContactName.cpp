/*
 * Builds, seals and reads the display name that rides in a message's JSON. cleaned() normalises a
 * name. attach() encrypts it under the shared secret of the own secret key and the peer's public
 * key, and stores the resulting envelope JSON as a member. read() checks that the envelope's
 * sender key equals the expected sender, then decrypts and cleans. read() turns any exception into
 * nothing; attach() lets parse and crypto errors propagate.
 */
#include "stores/chat/ContactName.h"

#include "crypto/CryptoFFI.h"
#include "protocol/WireMessage.h"

namespace corvane::contactName {
namespace {

constexpr const char *kMember = "sender_name";

} // namespace

std::optional<QString> cleaned(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        // Control characters become spaces so that simplified() collapses them with the rest, for
        // example "A\nB" becomes "A B".
        out.append(c.category() == QChar::Other_Control ? QChar(u' ') : c);
    }
    out = out.simplified();
    if (out.size() > kMaxLength) {
        // kMaxLength counts UTF-16 units, so a cut that ends inside a pair leaves 63 units.
        out.truncate(kMaxLength);
        // Never half a surrogate pair.
        if (out.back().isHighSurrogate()) {
            out.chop(1);
        }
    }
    if (out.isEmpty()) {
        return std::nullopt;
    }
    return out;
}

QString attach(const CryptoFFI &crypto, const QString &messageJson, const QString &name, const QString &ownSecret,
               const QString &ownPublic, const QString &peerPublic)
{
    protocol::Json message = protocol::Json::parse(messageJson.toStdString());
    const QString secret = crypto.sharedSecret(ownSecret, peerPublic);
    message[kMember] = protocol::Json::parse(crypto.encrypt(secret, ownPublic, name).toStdString());
    return QString::fromStdString(message.dump());
}

std::optional<QString> read(const CryptoFFI &crypto, const QString &messageJson, const QString &ownSecret,
                            const QString &senderPublic)
{
    try {
        const protocol::Json message = protocol::Json::parse(messageJson.toStdString());
        const auto member = message.find(kMember);
        if (member == message.end() || !member->is_object()) {
            return std::nullopt;
        }
        // The envelope names its sender: it must be the message's sender.
        const auto sender = member->find("sender_pk");
        if (sender == member->end() || !sender->is_string() ||
            QString::fromStdString(sender->get<std::string>()).compare(senderPublic, Qt::CaseInsensitive) != 0) {
            return std::nullopt;
        }
        const QString secret = crypto.sharedSecret(ownSecret, senderPublic);
        // The envelope is handed to decrypt as JSON text. A name that cleans to nothing, such as
        // one made only of spaces, reads as no name.
        return cleaned(crypto.decrypt(secret, QString::fromStdString(member->dump())));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace corvane::contactName
