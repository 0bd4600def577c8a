#pragma once

#include <QString>

#include <optional>

namespace corvane {

class CryptoFFI;

// A user's display name, travelling with their messages so that a contact's
// chat is named after them. It rides in the first message of a session (and
// again when it changes) as the member "sender_name" of the Double Ratchet
// message: a legacy envelope under the two identities' shared secret, so only
// the contact can read it. The message's own fields and ciphertext are
// untouched, and a version that does not know the member skips it.
namespace contactName {

// The name as it may be shown: trimmed, without control characters, at most
// kMaxLength characters; nothing when that leaves it empty.
std::optional<QString> cleaned(const QString &name);
constexpr qsizetype kMaxLength = 64;

// The message JSON with the sealed name added.
QString attach(const CryptoFFI &crypto, const QString &messageJson, const QString &name, const QString &ownSecret,
               const QString &ownPublic, const QString &peerPublic);

// The name a received message JSON carries, when it carries one that opens
// with the two identities' secret; nothing otherwise.
std::optional<QString> read(const CryptoFFI &crypto, const QString &messageJson, const QString &ownSecret,
                            const QString &senderPublic);

} // namespace contactName
} // namespace corvane
