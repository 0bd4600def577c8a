// What a chat is called: the name its contact sends, unless the user gave one.
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ContactName.h"

#include "storage/PreferencesStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace corvane {
namespace {

// The last name each contact sent, by chat id: a chat still called so was
// not named by the user, and follows the contact's next name.
const QString kAnnouncedNames = QStringLiteral("cv_contact_names_1");

} // namespace

void ChatNotifier::renameChat(QString chatId, QString name)
{
    const std::optional<QString> cleaned = contactName::cleaned(name);
    if (!cleaned) {
        return;
    }
    setChatName(chatId, *cleaned);
}

void ChatNotifier::setChatName(const QString &chatId, const QString &name)
{
    QList<Chat> chats = _state.chats;
    bool changed = false;
    for (Chat &chat : chats) {
        if (chat.id() == chatId && chat.name() != name) {
            chat = chat.copyWith(Chat::Changes{.name = name});
            changed = true;
        }
    }
    if (!changed) {
        return;
    }
    replace(_state.copyWith({.chats = std::move(chats)}));
    Q_EMIT chatChanged(chatId);
    _saveToStorage();
}

void ChatNotifier::nameAnnounced(const QString &chatId, const QString &name)
{
    const Chat *chat = _state.findChat(chatId);
    if (!chat || !chat->peerPublicKey()) {
        return;
    }
    QJsonObject announced = QJsonDocument::fromJson(_prefs.getString(kAnnouncedNames).value_or(QString()).toUtf8()).object();
    const QString previous = announced.value(chatId).toString();
    // A chat a stranger started is called after the first characters of
    // their key until they name themselves.
    const bool fromContact = chat->name() == chat->peerPublicKey()->left(12) || chat->name() == previous;
    if (previous != name) {
        announced.insert(chatId, name);
        _prefs.setString(kAnnouncedNames, QString::fromUtf8(QJsonDocument(announced).toJson(QJsonDocument::Compact)));
    }
    if (fromContact && chat->name() != name) {
        _log(QStringLiteral("Chat ") + chatId + QStringLiteral(" takes the name its contact sent"));
        setChatName(chatId, name);
    }
}

} // namespace corvane
