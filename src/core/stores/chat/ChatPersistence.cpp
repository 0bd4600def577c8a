#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ErrorText.h"

#include "stores/chat/history/ChatHistory.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <algorithm>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <memory>

namespace corvane {
namespace {

constexpr std::chrono::milliseconds kFirstSaveRetry{250};
constexpr std::chrono::milliseconds kLongestSaveRetry{30000};

} // namespace

QCoro::Task<> ChatNotifier::_loadFromStorage()
{
    // The store may be closed while the history is read on its worker.
    const QPointer<ChatNotifier> alive(this);
    try {
        // The chat list and each conversation's newest messages first, so the
        // list shows before a long history has been read.
        auto readingFront = _history->loadFront();
        ChatHistory::Front front = co_await readingFront;
        // The groups and the sessions first: frames wait for them too.
        auto readingGroups = _groups.load();
        co_await readingGroups;
        _sessions.restore(front.sessions);
        _log(QStringLiteral("Loaded ") + QString::number(front.chats.size()) + QStringLiteral(" chats from storage"));
        replace(_state.copyWith({.chats = std::move(front.chats), .messages = std::move(front.pages)}));
        // The list can show now; the rest follows with loaded().
        Q_EMIT stateReset();
        _frontLoaded = true;
        Q_EMIT frontLoaded();
        if (_frontOnly) {
            co_return;
        }

        // A conversation opened meanwhile gets its older messages first
        // (olderMessagesLoaded); the others come together at the end.
        auto readingRest = _history->loadRest();
        ChatHistory::Rest rest = co_await readingRest;
        MessageMap messages = _history->merged(_state.messages, rest.older);
        ReceivedIds ids = std::move(rest.ids);
        for (const QString &id : _state.receivedMessageIds.ordered()) {
            ids.insert(id);
        }
        _log(QStringLiteral("Loaded messages for ") + QString::number(messages.size()) +
             QStringLiteral(" chats from storage"));
        replace(_state.copyWith({.messages = std::move(messages), .receivedMessageIds = std::move(ids)}));
    } catch (const std::exception &e) {
        if (!alive) {
            co_return;
        }
        _log(QStringLiteral("WARNING: loadFromStorage failed: ") + errorText(e));
        // Without a history nothing can be saved either: sends fail before
        // anything leaves, and what is received is not acknowledged.
        _sessions.restore({});
    }
    if (!_frontLoaded) {
        _frontLoaded = true;
        Q_EMIT frontLoaded();
    }
    finishLoad();
}

QCoro::Task<> ChatNotifier::loadWholeConversation(QString chatId)
{
    const QPointer<ChatNotifier> alive(this);
    auto reading = _history->loadOlder(chatId);
    const MessageList older = co_await reading;
    if (alive && !older.isEmpty()) {
        olderMessagesLoaded(chatId, older);
    }
}

void ChatNotifier::olderMessagesLoaded(const QString &chatId, const MessageList &older)
{
    MessageMap one;
    one.insert(chatId, older);
    replace(_state.copyWith({.messages = _history->merged(std::exchange(_state.messages, {}), one)}));
    Q_EMIT stateReset();
}

void ChatNotifier::finishLoad()
{
    _loaded = true;
    Q_EMIT loaded();
    // Changes made while loading are written now that the whole history is
    // known.
    if (_saveRequested) {
        scheduleSaves();
    }
    _incoming.historyLoaded();
}

void ChatNotifier::_saveToStorage(std::function<void()> whenStored)
{
    if (whenStored) {
        _awaitingSave.append(std::move(whenStored));
    }
    _saveRequested = true;
    scheduleSaves();
}

void ChatNotifier::scheduleSaves()
{
    if (_saveRunning || !_loaded) {
        return;
    }
    _saveRunning = true;
    QTimer::singleShot(0, this, [this] { runSaves(); });
}

QCoro::Task<bool> ChatNotifier::commit()
{
    auto promise = std::make_shared<QPromise<bool>>();
    QFuture<bool> done = promise->future();
    promise->start();
    _awaitingCommit.append([promise](bool committed) {
        promise->addResult(committed);
        promise->finish();
    });
    _saveRequested = true;
    scheduleSaves();
    co_return co_await done;
}

void ChatNotifier::afterSaves(std::function<void()> then)
{
    if (!_saveRunning && !_saveRequested) {
        then();
        return;
    }
    // Once the save that runs now has committed: one more round of the
    // loop (which finds nothing to write) hands it on.
    _awaitingSave.append(std::move(then));
    _saveRequested = true;
}

QCoro::Task<> ChatNotifier::runSaves()
{
    // The store may be closed while its history writes on the worker.
    const QPointer<ChatNotifier> alive(this);
    _saveRunning = true;
    while (_saveRequested) {
        _saveRequested = false;
        // What waits for the messages in this snapshot goes once it is on disk.
        QList<std::function<void()>> waiting = std::exchange(_awaitingSave, {});
        const QList<std::function<void(bool)>> committing = std::exchange(_awaitingCommit, {});
        // The history writes only what changed since its last save, on its
        // worker; the snapshot shares the state's data.
        auto saving = _history->save(_state.chats, _state.messages, _sessions.snapshot());
        const bool saved = co_await saving;
        if (!alive) {
            co_return;
        }
        for (const std::function<void(bool)> &then : committing) {
            then(saved);
        }
        if (!saved) {
            _log(QStringLiteral("WARNING: saveToStorage failed: ") + _history->lastError());
            // What waits for this save (acknowledgements of received
            // messages) waits for the next try, which comes by itself
            // (unless the history never opened: that was reported at load).
            _awaitingSave = waiting + _awaitingSave;
            if (_writeFailure != _history->lastError()) {
                _writeFailure = _history->lastError();
                Q_EMIT writeFailureChanged();
            }
            if (_history->isOpen()) {
                retrySaveLater();
            }
            continue;
        }
        _saveRetryDelay = kFirstSaveRetry;
        if (std::exchange(_writeFailure, std::nullopt)) {
            Q_EMIT writeFailureChanged();
        }
        for (const std::function<void()> &then : waiting) {
            then();
        }
    }
    _saveRunning = false;
    emitIfSettled();
}

void ChatNotifier::retrySaveLater()
{
    if (_saveRetryArmed) {
        return;
    }
    _saveRetryArmed = true;
    QTimer::singleShot(_saveRetryDelay, this, [this] {
        _saveRetryArmed = false;
        _saveToStorage();
    });
    _saveRetryDelay = std::min(_saveRetryDelay * 2, kLongestSaveRetry);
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
    auto groupsWritten = _groups.settle();
    co_await groupsWritten;
}

} // namespace corvane
