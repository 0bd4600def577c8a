#pragma once

#include "crypto/CryptoFFI.h"
#include "network/RelayAddress.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/LocalIdentity.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace corvane::testing {

inline const CryptoFFI &realCrypto()
{
    static CryptoFFI crypto({QStringLiteral(REAL_CRYPTO_PATH)});
    return crypto;
}

// The user's own keys, as the store keeps them, with a maker for tests.
struct Identity : LocalIdentity {
    // A fresh identity; without a signing key it gets no pre-key bundle.
    static Identity generate(bool withSigningKey = true)
    {
        const CryptoMap keys = realCrypto().generateIdentity();
        Identity id;
        id.x25519Public = keys.value(QStringLiteral("x25519_public"));
        id.x25519Secret = keys.value(QStringLiteral("x25519_secret"));
        id.userId = id.x25519Public.left(8);
        if (withSigningKey) {
            id.ed25519Public = keys.value(QStringLiteral("ed25519_public"));
            id.ed25519Secret = keys.value(QStringLiteral("ed25519_secret"));
        }
        return id;
    }
};

inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// One client's files and stores, as the app builds them, over a profile
// directory that survives restart().
class ChatClient {
public:
    ChatClient(const QString &dir, Identity identity, RelayAddress relay)
        : identity(std::move(identity)), dir_(dir), relay_(std::move(relay))
    {
        start();
    }
    ~ChatClient() { stop(); }

    // Builds the stores and waits for the chat history to load.
    void start()
    {
        const Profile profile = Profile::inDirectory(dir_);
        prefs_ = std::make_unique<PreferencesStore>(profile);
        secure_ = std::make_unique<SecureStorage>(profile,
                                                  std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        RelayClientOptions options;
        options.relay = relay_;
        options.reconnectDelay = std::chrono::milliseconds(200);
        chat_ = std::make_unique<ChatNotifier>(realCrypto(), *secure_, *prefs_, options);
        chat_->setAuth(identity.ed25519Public, identity.ed25519Secret, identity.x25519Public, identity.x25519Secret,
                       identity.userId);
        if (!chat_->isLoaded()) {
            QSignalSpy loaded(chat_.get(), &ChatNotifier::loaded);
            loaded.wait(10000);
        }
    }

    void online() { QCoro::waitFor(chat_->connectToRelay(identity.userId, identity.x25519Public)); }

    // Lets every save and receipt finish, then drops the stores (the files stay).
    void stop()
    {
        if (!chat_) {
            return;
        }
        QCoro::waitFor(chat_->settle());
        chat_->disconnect();
        chat_.reset();
        secure_.reset();
        prefs_.reset();
    }

    void restart()
    {
        stop();
        start();
    }

    ChatNotifier &chat() { return *chat_; }
    const ChatState &state() const { return chat_->state(); }
    PreferencesStore &prefs() { return *prefs_; }
    SecureStorage &secure() { return *secure_; }

    std::optional<QString> send(const QString &chatId, const QString &text)
    {
        return QCoro::waitFor(chat_->sendMessage(chatId, text));
    }

    // The send as the outgoing pipeline reports it: the id and how it went out.
    SendResult sendWithResult(const QString &chatId, const QString &text)
    {
        return QCoro::waitFor(chat_->outgoing().send(chatId, text));
    }

    MessageList messages(const QString &chatId) const { return chat_->state().messages.value(chatId); }

    QStringList texts(const QString &chatId) const
    {
        QStringList out;
        for (const Message &message : messages(chatId)) {
            out << message.text().value_or(QStringLiteral("<none>"));
        }
        return out;
    }

    // The texts of the messages received in a chat.
    QStringList received(const QString &chatId) const
    {
        QStringList out;
        for (const Message &message : messages(chatId)) {
            if (!message.isOutgoing()) {
                out << message.text().value_or(QStringLiteral("<none>"));
            }
        }
        return out;
    }

    std::optional<Message> find(const QString &chatId, const QString &messageId) const
    {
        for (const Message &message : messages(chatId)) {
            if (message.id() == messageId) {
                return message;
            }
        }
        return std::nullopt;
    }

    std::optional<MessageStatus> statusOf(const QString &chatId, const QString &messageId) const
    {
        for (const Message &message : messages(chatId)) {
            if (message.id() == messageId) {
                return message.status();
            }
        }
        return std::nullopt;
    }

    Identity identity;

private:
    QString dir_;
    RelayAddress relay_;
    std::unique_ptr<PreferencesStore> prefs_;
    std::unique_ptr<SecureStorage> secure_;
    std::unique_ptr<ChatNotifier> chat_;
};

// The relay address of a client that stays offline: a closed port. Frames
// are then handed in directly (Q_EMIT chat().relay().messages(frame)).
inline const RelayAddress kNoRelay{QStringLiteral("127.0.0.1"), 1};

// A chat message frame as the relay hands it out (no "sender_pk" when the
// key is null).
inline protocol::Json messageFrame(const QString &id, const QString &senderKey,
                                   const QString &ciphertext = QStringLiteral("0011"))
{
    protocol::Json f = protocol::Json::object();
    f["type"] = "message";
    f["id"] = id.toStdString();
    if (!senderKey.isNull()) {
        f["sender_pk"] = senderKey.toStdString();
    }
    f["ciphertext"] = ciphertext.toStdString();
    f["nonce"] = "00";
    f["timestamp"] = 1700000000000;
    return f;
}

// One offline client's profile in a temporary directory, with an identity
// that has no signing key.
class OfflineChatFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    Identity me = Identity::generate(false);

    Profile profile() const { return Profile::inDirectory(dir.path()); }
    std::unique_ptr<ChatClient> client() { return std::make_unique<ChatClient>(dir.path(), me, kNoRelay); }
};

} // namespace corvane::testing
