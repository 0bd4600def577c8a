/*
 * Maps each record enumeration to and from its value name through one name table per enumeration,
 * indexed by the enumerator's ordinal. Two templates do the work: nameOf looks a value up by
 * index, and valueOf scans the table for an exact match. The per-enumeration functions only bind
 * the right table and label. toString adds the enumeration prefix, and it exists for four of the
 * six enumerations.
 */
#include "models/RecordEnums.h"

#include "models/RecordError.h"

#include <array>
#include <string_view>

namespace corvane {
namespace {

// Each table must list its names in the same order as the enumerators in RecordEnums.h, because
// the index is the value: "queued" at index 3 is MessageStatus::queued. Reordering either side
// changes what persisted records mean.
constexpr std::array<std::string_view, 3> kChatTypeNames{"direct", "group", "channel"};
constexpr std::array<std::string_view, 2> kMessageTypeNames{"text", "image"};
constexpr std::array<std::string_view, 7> kMessageStatusNames{"pending",   "sending", "sent",  "queued",
                                                              "delivered", "read",    "failed"};
constexpr std::array<std::string_view, 4> kTrustLevelNames{"verified", "unverified", "changed", "blocked"};
constexpr std::array<std::string_view, 4> kChatProtectionNames{"unknown", "unencrypted", "legacy",
                                                               "doubleRatchet"};
constexpr std::array<std::string_view, 5> kMessageSealingNames{"unknown", "preKey", "ratchet", "legacy",
                                                               "groupFanOut"};

template <typename Enum, std::size_t N>
QString nameOf(const std::array<std::string_view, N> &names, Enum value)
{
    // at() throws std::out_of_range for an ordinal past the table, such as an integer cast to the
    // enum that lies outside its enumerators.
    const auto &name = names.at(static_cast<std::size_t>(value));
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

template <typename Enum, std::size_t N>
Enum valueOf(const std::array<std::string_view, N> &names, const QString &name, const char *enumeration)
{
    // The input is compared as UTF-8 bytes against the ASCII table entries, so the match is exact
    // and case-sensitive: "Direct" fails where "direct" succeeds.
    const QByteArray latin = name.toUtf8();
    const std::string_view wanted(latin.constData(), static_cast<std::size_t>(latin.size()));
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == wanted) {
            return static_cast<Enum>(i);
        }
    }
    // The error names only the enumeration, never the rejected text.
    throw RecordError(std::string("unknown ") + enumeration + " value name");
}

} // namespace

QString enumName(ChatType value)
{
    return nameOf(kChatTypeNames, value);
}
QString enumName(MessageType value)
{
    return nameOf(kMessageTypeNames, value);
}
QString enumName(MessageStatus value)
{
    return nameOf(kMessageStatusNames, value);
}
QString enumName(TrustLevel value)
{
    return nameOf(kTrustLevelNames, value);
}

QString enumName(ChatProtection value)
{
    return nameOf(kChatProtectionNames, value);
}

QString enumName(MessageSealing value)
{
    return nameOf(kMessageSealingNames, value);
}

QString toString(ChatType value)
{
    return QStringLiteral("ChatType.") + enumName(value);
}
QString toString(MessageType value)
{
    return QStringLiteral("MessageType.") + enumName(value);
}
QString toString(MessageStatus value)
{
    return QStringLiteral("MessageStatus.") + enumName(value);
}
QString toString(TrustLevel value)
{
    return QStringLiteral("TrustLevel.") + enumName(value);
}

ChatType chatTypeFromName(const QString &name)
{
    return valueOf<ChatType>(kChatTypeNames, name, "ChatType");
}

MessageType messageTypeFromName(const QString &name)
{
    return valueOf<MessageType>(kMessageTypeNames, name, "MessageType");
}

MessageStatus messageStatusFromName(const QString &name)
{
    return valueOf<MessageStatus>(kMessageStatusNames, name, "MessageStatus");
}

TrustLevel trustLevelFromName(const QString &name)
{
    return valueOf<TrustLevel>(kTrustLevelNames, name, "TrustLevel");
}

ChatProtection chatProtectionFromName(const QString &name)
{
    return valueOf<ChatProtection>(kChatProtectionNames, name, "ChatProtection");
}

MessageSealing messageSealingFromName(const QString &name)
{
    return valueOf<MessageSealing>(kMessageSealingNames, name, "MessageSealing");
}

} // namespace corvane
