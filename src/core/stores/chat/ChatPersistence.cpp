#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ErrorText.h"

#include "logging/Log.h"
#include "storage/PreferencesStore.h"
#include "stores/PreferenceMigration.h"
#include "stores/chat/ChatStorageCodec.h"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <variant>

namespace corvane {
namespace {

const QString kChats = QStringLiteral("cv_chats_1");
const QString kMessages = QStringLiteral("cv_messages_1");
const QString kOlderChats = QStringLiteral("cv_chats");
const QString kOlderMessages = QStringLiteral("cv_messages");

// A worker's result: the value, or the text of the error it ended with.
template <typename T>
using Outcome = std::variant<T, QString>;

template <typename T, typename Work>
Outcome<T> attempt(Work &&work)
{
    try {
        return work();
    } catch (const std::exception &e) {
        return errorText(e);
    }
}

struct EncodedState {
    QString chats;
    QString messages;
};

} // namespace

QCoro::Task<> ChatNotifier::_loadFromStorage()
{
    try {
        const std::optional<QString> chatsText = takeOverText(_prefs, kChats, kOlderChats);
        const std::optional<QString> messagesText = takeOverText(_prefs, kMessages, kOlderMessages);

        // Decoding a long history is pure work on copies: a worker does it
        // while the window stays responsive.
        if (chatsText) {
            const QString text = *chatsText;
            auto decoding =
                QtConcurrent::run([text] { return attempt<QList<Chat>>([&] { return decodeChats(text); }); });
            Outcome<QList<Chat>> chats = co_await decoding;
            if (auto *error = std::get_if<QString>(&chats)) {
                throw std::runtime_error(error->toStdString());
            }
            auto &loadedChats = std::get<QList<Chat>>(chats);
            _log(QStringLiteral("Loaded ") + QString::number(loadedChats.size()) +
                 QStringLiteral(" chats from storage"));
            replace(_state.copyWith({.chats = std::move(loadedChats)}));
        }
        if (messagesText) {
            const QString text = *messagesText;
            auto decoding = QtConcurrent::run(
                [text] { return attempt<DecodedMessages>([&] { return decodeMessages(text); }); });
            Outcome<DecodedMessages> decoded = co_await decoding;
            if (auto *error = std::get_if<QString>(&decoded)) {
                throw std::runtime_error(error->toStdString());
            }
            auto &loaded = std::get<DecodedMessages>(decoded);
            _log(QStringLiteral("Loaded messages for ") + QString::number(loaded.messages.size()) +
                 QStringLiteral(" chats from storage"));
            replace(_state.copyWith(
                {.messages = std::move(loaded.messages), .receivedMessageIds = std::move(loaded.ids)}));
        }
    } catch (const std::exception &e) {
        _log(QStringLiteral("WARNING: loadFromStorage failed: ") + errorText(e));
    }
    finishLoad();
}

void ChatNotifier::finishLoad()
{
    _loaded = true;
    Q_EMIT loaded();
    releaseWaitingFrames();
}

void ChatNotifier::releaseWaitingFrames()
{
    if (!readyForFrames()) {
        return;
    }
    // Frames that came in while loading, in arrival order.
    std::deque<protocol::Json> waiting = std::exchange(_framesBeforeLoad, {});
    for (protocol::Json &frame : waiting) {
        _handleIncomingMessage(std::move(frame));
    }
}

void ChatNotifier::_saveToStorage()
{
    _saveRequested = true;
    if (!_saveRunning) {
        runSaves();
    }
}

QCoro::Task<> ChatNotifier::runSaves()
{
    _saveRunning = true;
    while (_saveRequested) {
        _saveRequested = false;
        // Receipts for messages in this snapshot go out once it is on disk.
        QList<std::pair<QString, QString>> receipts = std::exchange(_receiptsAwaitingSave, {});
        QStringList receiptAcks = std::exchange(_receiptAcksAwaitingSave, {});
        const QList<Chat> chats = _state.chats;
        const MessageMap messages = _state.messages;
        auto encoding = QtConcurrent::run([chats, messages] {
            return attempt<EncodedState>([&] { return EncodedState{encodeChats(chats), encodeMessages(messages)}; });
        });
        Outcome<EncodedState> encoded = co_await encoding;
        if (auto *error = std::get_if<QString>(&encoded)) {
            _log(QStringLiteral("WARNING: saveToStorage failed: ") + *error);
            _receiptsAwaitingSave = receipts + _receiptsAwaitingSave;
            _receiptAcksAwaitingSave = receiptAcks + _receiptAcksAwaitingSave;
            continue;
        }
        auto &texts = std::get<EncodedState>(encoded);
        _prefs.setString(kChats, texts.chats);
        _prefs.setString(kMessages, texts.messages);
        auto persisting = _prefs.persist();
        if (!co_await persisting) {
            _log(QStringLiteral("WARNING: saveToStorage failed: the preferences could not be written"));
            _receiptsAwaitingSave = receipts + _receiptsAwaitingSave;
            _receiptAcksAwaitingSave = receiptAcks + _receiptAcksAwaitingSave;
            continue;
        }
        for (const auto &[messageId, senderKey] : receipts) {
            _sendDeliveryReceipt(messageId, senderKey);
        }
        for (const QString &messageId : receiptAcks) {
            queueAck({PendingAck::Kind::receipt, messageId, QString()});
        }
    }
    _saveRunning = false;
    emitIfSettled();
}

void ChatNotifier::emitIfSettled()
{
    if (isSettled()) {
        Q_EMIT settled();
    }
}

QCoro::Task<> ChatNotifier::settle()
{
    while (!isSettled()) {
        co_await qCoro(this, &ChatNotifier::settled);
    }
}

} // namespace corvane
