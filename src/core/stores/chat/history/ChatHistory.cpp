/*
 * Keeps the chat history in a sealed SQLite database (HistoryDatabase) that is used only from a
 * one-thread pool, so its jobs run one at a time in the order they are queued. loadFront fetches
 * the sealing key, opens the database, and moves in the history and sessions kept by earlier
 * versions. It then returns the first page of each chat along with the sessions. loadRest reads
 * the older messages list by list, putting chats asked for through loadSoon first and emitting
 * them as olderLoaded, and merged joins older pages in front of what is shown. save, writePending,
 * purgeBefore and clearOnDisk write back. After each await a QPointer check ends the work once the
 * object is gone, and reportDamage gathers and signals damage.
 */
#include "stores/chat/history/ChatHistory.h"

#include <QPointer>

#include "logging/Log.h"
#include "storage/AtomicFile.h"
#include "storage/PreferencesStore.h"
#include "storage/SecureStorage.h"
#include "stores/chat/history/ChatStorageCodec.h"
#include "stores/chat/ErrorText.h"
#include "stores/chat/history/HistoryDatabase.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <SQLiteCpp/Exception.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace corvane {
namespace {

const QString kComponent = QStringLiteral("ChatHistory");

// The keys an earlier version kept the history under, newest first.
const QString kChats = QStringLiteral("cv_chats_1");
const QString kMessages = QStringLiteral("cv_messages_1");
const QString kOlderChats = QStringLiteral("cv_chats");
const QString kOlderMessages = QStringLiteral("cv_messages");
// Where an earlier version kept the sessions: the secure key store, and
// before it the preferences (under these keys, then the older ones).
const QString kRatchetStates = QStringLiteral("cv_ratchet_states_1");
const QString kRatchetNumbers = QStringLiteral("cv_ratchet_numbers_1");
const QString kOlderRatchetStates = QStringLiteral("cv_ratchet_states");
const QString kOlderRatchetNumbers = QStringLiteral("cv_ratchet_numbers");

// A job's result: the value, or the text of the error it ended with.
template <typename T>
using Outcome = std::variant<T, QString>;

// Wraps a worker job so that a std::exception comes back as its text in the result rather than out
// of the future. valueOrThrow turns that text back into a std::runtime_error on the calling side.
// Example: a job that throws "disk full" yields an Outcome holding that text, which is thrown
// again after the await.
template <typename T, typename Work>
Outcome<T> attempt(Work &&work)
{
    try {
        return work();
    } catch (const std::exception &e) {
        return errorText(e);
    }
}

template <typename T>
T valueOrThrow(Outcome<T> outcome)
{
    if (auto *error = std::get_if<QString>(&outcome)) {
        throw std::runtime_error(error->toStdString());
    }
    return std::move(std::get<T>(outcome));
}

// Whether the history and the sessions were already moved in is read only when the open succeeded;
// otherwise both flags stay false.
struct OpenResult {
    history::HistoryDatabase::Opened opened;
    bool migrated = false;
    bool sessionsMoved = false;
};

// The sessions of an earlier version: its ratchet states and message numbers,
// each a JSON object by chat id. Throws when they cannot be read.
StoredSessions olderSessions(const QString &statesText, const std::optional<QString> &numbersText)
{
    // Invalid JSON, a value that is not an object, or a state that is not text all throw, and the
    // caller then leaves the older sessions where they are.
    const auto states = nlohmann::ordered_json::parse(statesText.toStdString());
    if (!states.is_object()) {
        throw std::runtime_error("stored ratchet states are not a JSON object");
    }
    // With no numbers text, every session keeps its default number.
    nlohmann::ordered_json numbers = nlohmann::ordered_json::object();
    if (numbersText) {
        numbers = nlohmann::ordered_json::parse(numbersText->toStdString());
    }
    StoredSessions sessions;
    for (const auto &[chatId, state] : states.items()) {
        if (!state.is_string()) {
            throw std::runtime_error("a stored ratchet state is not text");
        }
        StoredSession session;
        session.state = QString::fromStdString(state.get<std::string>());
        // A number missing for a chat, or one that is not an integer, leaves that session's
        // default. Example: numbers that map chat a to the text 3 rather than the integer 3 give a
        // its default number.
        if (const auto number = numbers.find(chatId); number != numbers.end() && number->is_number_integer()) {
            session.number = number->get<qint64>();
        }
        sessions.insert(QString::fromStdString(chatId), std::move(session));
    }
    return sessions;
}

std::optional<QString> preferenceText(PreferencesStore &prefs, const QString &key, const QString &olderKey)
{
    // The newer key wins whenever it is present; the older key is read only when the newer one is
    // absent.
    return prefs.containsKey(key) ? prefs.getString(key) : prefs.getString(olderKey);
}

// chats counts the chats moved, lists counts the message lists moved, and skipped counts records
// that could not be decoded.
struct MoveResult {
    int chats = 0;
    int lists = 0;
    int skipped = 0;
    QStringList keptAt; // older values that could not be read at all, written aside
};

// An older value that cannot be read at all is kept in a file of its own
// (readable only by the user) rather than lost with the key.
QString keepAside(const QString &historyPath, const QString &key, const QString &text)
{
    // The file is named after the history path, the key and the local time to the second, and it
    // is written with mode 0600.
    const QString path = historyPath + QStringLiteral(".unreadable-") + key + QLatin1Char('-') +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString error;
    // When the value cannot be written aside either, this throw ends the whole move job.
    // moveOlderHistory then fails before it removes the preference keys, and the value stays where
    // it was.
    if (!writeFileAtomically(path, text.toUtf8(), 0600, &error)) {
        throw std::runtime_error(("\"" + key + "\" cannot be read and cannot be kept aside: " + error).toStdString());
    }
    return path;
}

} // namespace

ChatHistory::ChatHistory(QString databasePath, SecureStorage &secure, PreferencesStore &prefs, QObject *parent)
    : QObject(parent), m_path(std::move(databasePath)), m_secure(secure), m_prefs(prefs),
      m_db(std::make_shared<history::HistoryDatabase>())
{
    // One thread that never expires runs every database job, one at a time and in the order
    // queued; every wait in this file on an earlier job rests on that.
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
    // Logging out erases the preferences; the history goes with them.
    QObject::connect(&m_prefs, &PreferencesStore::cleared, this, [this] { clearOnDisk(); });
}

ChatHistory::~ChatHistory()
{
    // Blocks until every queued job has run, since those jobs share m_db and may still be writing.
    m_worker.waitForDone();
}

QString ChatHistory::pathBeside(const QString &preferencesPath)
{
    // An empty preferences path gives an empty history path, which loadFront refuses.
    if (preferencesPath.isEmpty()) {
        return {};
    }
    return QFileInfo(preferencesPath).absolutePath() + QStringLiteral("/history.sqlite");
}

void ChatHistory::log(const QString &line) const
{
    corvane::log(kComponent, line);
}

// Damage adds up over the run: skipped counts accumulate and the last non-empty path is kept.
// Example: reports of (path A, 0) then (empty, 3) leave keptAt A with 3 skipped records. damaged
// is emitted on every call.
void ChatHistory::reportDamage(const QString &keptAt, int skipped)
{
    Damage damage = m_damage.value_or(Damage{});
    if (!keptAt.isEmpty()) {
        damage.keptAt = keptAt;
    }
    damage.skippedRecords += skipped;
    m_damage = damage;
    Q_EMIT damaged();
}

// Work on the worker thread outlives a history closed meanwhile; what comes
// back then goes nowhere.
void ChatHistory::throwIfClosed(const QPointer<ChatHistory> &alive)
{
    // A QPointer becomes null once the object it watches is destroyed, so each continuation after
    // an await calls this before it touches members.
    if (!alive) {
        throw std::runtime_error("the chat history was closed");
    }
}

QCoro::Task<ChatHistory::Front> ChatHistory::loadFront()
{
    if (m_path.isEmpty()) {
        throw std::runtime_error("no folder is known for the chat history");
    }
    const QPointer<ChatHistory> alive(this);
    // The key is fetched once and cached. A null result leaves m_key empty, so the next loadFront
    // asks again.
    if (!m_key) {
        auto fetching = m_secure.sealingKey();
        auto key = co_await fetching;
        throwIfClosed(alive);
        m_key = std::move(key);
    }
    if (!m_key) {
        // Without a key nothing can be opened or decoded, so this is reported as damage at the
        // history's own path before the throw.
        reportDamage(m_path, 0);
        throw std::runtime_error("the chat history cannot be read: no storage key is available");
    }
    // The database and path are captured by value, so the job never reaches into this object.
    auto opening = QtConcurrent::run(&m_worker, [db = m_db, path = m_path] {
        return attempt<OpenResult>([&] {
            OpenResult result;
            result.opened = db->open(path);
            if (result.opened.ok) {
                result.migrated = db->isMigrated();
                result.sessionsMoved = db->areSessionsMoved();
            }
            return result;
        });
    });
    const OpenResult opened = valueOrThrow(co_await opening);
    throwIfClosed(alive);
    // A non-empty keptAt means the open moved a damaged file aside and started a fresh database;
    // it is reported even though the open succeeded.
    if (!opened.opened.keptAt.isEmpty()) {
        log(QStringLiteral("WARNING: the chat history \"%1\" was damaged (%2); it was moved to \"%3\" and a new "
                           "history started")
                .arg(m_path, opened.opened.damageReason, opened.opened.keptAt));
        reportDamage(opened.opened.keptAt, 0);
    }
    if (!opened.opened.ok) {
        log(QStringLiteral("ERROR: cannot open the chat history \"%1\": %2").arg(m_path, opened.opened.error));
        reportDamage(m_path, 0);
        throw std::runtime_error(
            QStringLiteral("cannot open the chat history \"%1\": %2").arg(m_path, opened.opened.error).toStdString());
    }
    // m_open is what loadRest, loadOlder, save, writePending and clearOnDisk check before they
    // queue any work.
    m_open = true;
    // A database not yet migrated takes the history from the preferences. A migrated one only
    // clears keys left by a start that stopped between migrating and removing them.
    if (!opened.migrated) {
        auto moving = moveOlderHistory();
        co_await moving;
        throwIfClosed(alive);
    } else if (m_prefs.containsKey(kChats) || m_prefs.containsKey(kMessages) || m_prefs.containsKey(kOlderChats) ||
               m_prefs.containsKey(kOlderMessages)) {
        // Moved in by an earlier start that ended before the keys were gone.
        for (const QString &key : {kChats, kMessages, kOlderChats, kOlderMessages}) {
            m_prefs.remove(key);
        }
        auto compacting = m_prefs.compact();
        co_await compacting;
        throwIfClosed(alive);
    }

    // The sessions are moved before the front page is read, so readSessions sees any sessions
    // moved in.
    auto movingSessions = moveOlderSessions(opened.sessionsMoved);
    co_await movingSessions;
    throwIfClosed(alive);

    struct Read {
        history::HistoryDatabase::Front front;
        StoredSessions sessions;
    };
    // The page size m_frontPage is captured when the job is queued.
    auto reading = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, page = m_frontPage] {
        return attempt<Read>([&] {
            Read read{db->readFront(*key, page), {}};
            read.sessions = db->readSessions(*key, read.front.skipped);
            return read;
        });
    });
    auto [front, sessions] = valueOrThrow(co_await reading);
    throwIfClosed(alive);
    if (front.skipped > 0) {
        log(QStringLiteral("WARNING: %1 records of the chat history \"%2\" cannot be read and were skipped")
                .arg(front.skipped)
                .arg(m_path));
        reportDamage(m_path, front.skipped);
    }
    // Records the first message id of each chat's front page; merged uses it to tell whether that
    // list changed meanwhile.
    m_pageHeads.clear();
    for (auto it = front.pages.cbegin(); it != front.pages.cend(); ++it) {
        m_pageHeads.insert(it.key(), it.value().front().id());
    }
    co_return Front{std::move(front.chats), std::move(front.pages), std::move(sessions)};
}

// moved comes from the database's own mark. When it is not set, the secure store's copies are
// read, and only when it holds no states do the preference keys take over, numbers included.
QCoro::Task<> ChatHistory::moveOlderSessions(bool moved)
{
    const QPointer<ChatHistory> alive(this);
    const bool inPreferences = m_prefs.containsKey(kRatchetStates) || m_prefs.containsKey(kOlderRatchetStates) ||
                               m_prefs.containsKey(kRatchetNumbers) || m_prefs.containsKey(kOlderRatchetNumbers);
    if (!moved) {
        auto readingStates = m_secure.read(kRatchetStates);
        std::optional<QString> states = co_await readingStates;
        throwIfClosed(alive);
        auto readingNumbers = m_secure.read(kRatchetNumbers);
        std::optional<QString> numbers = co_await readingNumbers;
        throwIfClosed(alive);
        if (!states) {
            states = preferenceText(m_prefs, kRatchetStates, kOlderRatchetStates);
            numbers = preferenceText(m_prefs, kRatchetNumbers, kOlderRatchetNumbers);
        }
        StoredSessions sessions;
        // With no states anywhere, sessions stays empty and the move job still runs with none.
        if (states) {
            try {
                sessions = olderSessions(*states, numbers);
            } catch (const std::exception &e) {
                // Kept where they are: an unreadable value is not moved over
                // nor thrown away.
                log(QStringLiteral("WARNING: the stored sessions cannot be read (%1); they stay where they are")
                        .arg(errorText(e)));
                co_return;
            }
        }
        auto writing = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, sessions] {
            return attempt<bool>([&] {
                db->moveSessions(sessions, *key);
                return true;
            });
        });
        valueOrThrow(co_await writing);
        throwIfClosed(alive);
        if (!sessions.isEmpty()) {
            log(QStringLiteral("Moved %1 sessions into \"%2\"").arg(sessions.size()).arg(m_path));
        }
    }
    // Only once the rows are committed do the older copies go (again, when a
    // start ended before they were gone).
    auto removing = m_secure.remove({kRatchetStates, kRatchetNumbers});
    co_await removing;
    throwIfClosed(alive);
    // inPreferences was taken before the move, so every key present at the start is removed and
    // the store compacted.
    if (inPreferences) {
        for (const QString &key : {kRatchetStates, kOlderRatchetStates, kRatchetNumbers, kOlderRatchetNumbers}) {
            m_prefs.remove(key);
        }
        auto compacting = m_prefs.compact();
        co_await compacting;
        throwIfClosed(alive);
    }
}

QCoro::Task<> ChatHistory::moveOlderHistory()
{
    // movedAsideTo names where damaged preferences were moved; the history they held is reported
    // as damage kept at that path.
    if (const auto &aside = m_prefs.movedAsideTo()) {
        // The history still lived in the preferences, which were damaged.
        log(QStringLiteral("WARNING: the chat history was kept in the damaged preferences store, now at \"%1\"")
                .arg(*aside));
        reportDamage(*aside, 0);
    }
    // As in preferenceText, the newer key wins when present.
    const std::optional<QString> chats =
        m_prefs.containsKey(kChats) ? m_prefs.getString(kChats) : m_prefs.getString(kOlderChats);
    const std::optional<QString> messages =
        m_prefs.containsKey(kMessages) ? m_prefs.getString(kMessages) : m_prefs.getString(kOlderMessages);

    // Decoding runs on the worker. A value that cannot be decoded at all goes to keepAside, while
    // single bad records inside it only add to skipped. migrate then runs with whatever was
    // decoded, even nothing.
    auto moving = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, path = m_path, chats, messages] {
        return attempt<MoveResult>([&] {
            MoveResult result;
            QList<Chat> chatList;
            MessageMap messageMap;
            if (chats) {
                try {
                    chatList = decodeChats(*chats, &result.skipped);
                } catch (const std::exception &) {
                    result.keptAt.append(keepAside(path, kChats, *chats));
                }
            }
            if (messages) {
                try {
                    messageMap = decodeMessages(*messages, &result.skipped).messages;
                } catch (const std::exception &) {
                    result.keptAt.append(keepAside(path, kMessages, *messages));
                }
            }
            db->migrate(chatList, messageMap, *key);
            result.chats = int(chatList.size());
            result.lists = int(messageMap.size());
            return result;
        });
    });
    const QPointer<ChatHistory> alive(this);
    const MoveResult moved = valueOrThrow(co_await moving);
    throwIfClosed(alive);
    if (chats || messages) {
        log(QStringLiteral("Moved %1 chats and the messages of %2 chats from the preferences into \"%3\"")
                .arg(moved.chats)
                .arg(moved.lists)
                .arg(m_path));
    }
    if (moved.skipped > 0) {
        log(QStringLiteral("WARNING: %1 stored chats or messages cannot be read and were skipped").arg(moved.skipped));
    }
    for (const QString &aside : moved.keptAt) {
        log(QStringLiteral("WARNING: a stored history value cannot be read; it was kept in \"%1\"").arg(aside));
    }
    // Only the first kept-aside path is reported; the log lines above name all of them.
    if (moved.skipped > 0 || !moved.keptAt.isEmpty()) {
        reportDamage(moved.keptAt.isEmpty() ? QString() : moved.keptAt.front(), moved.skipped);
    }
    // Only now that the rows are committed do the old values go.
    for (const QString &key : {kChats, kMessages, kOlderChats, kOlderMessages}) {
        m_prefs.remove(key);
    }
    // A failed compaction is logged and does not fail the move.
    auto compacting = m_prefs.compact();
    const bool compacted = co_await compacting;
    throwIfClosed(alive);
    if (!compacted) {
        log(QStringLiteral("WARNING: the preferences store could not be rebuilt after the history moved out; "
                           "it is tried again later"));
    }
}

QCoro::Task<ChatHistory::Rest> ChatHistory::loadRest()
{
    if (!m_open) {
        throw std::runtime_error("the chat history is not open");
    }
    auto listing = QtConcurrent::run(&m_worker, [db = m_db] { return db->listIds(); });
    const QPointer<ChatHistory> alive(this);
    const QStringList lists = co_await listing;
    throwIfClosed(alive);
    // m_restPending holds every list not yet read. Ids requested through loadSoon before the list
    // was known are queued in m_restWanted in list order.
    m_restPending = QSet<QString>(lists.cbegin(), lists.cend());
    m_restOlder.clear();
    m_restRunning = true;
    for (const QString &id : lists) {
        if (m_wanted.contains(id)) {
            m_restWanted.append(id);
        }
    }
    // On any exit, a throw included, the guard ends the run and forgets the requests, unless the
    // object is already gone.
    auto stopped = qScopeGuard([this, alive] {
        if (!alive) {
            return;
        }
        m_restRunning = false;
        m_restPending.clear();
        m_restWanted.clear();
        m_wanted.clear();
    });
    // A list at a time, so a conversation opened meanwhile waits for one
    // list at most before its own is read.
    QHash<QString, QStringList> idsOf;
    int skipped = 0;
    qsizetype next = 0;
    // Each round reads one list: the first wanted id still pending, or else the next pending list
    // in list order. next only moves forward and each list read leaves m_restPending, so every
    // list is read once. Example: with lists a, b and c, and c requested while a is read, c comes
    // next and b last.
    while (!m_restPending.isEmpty()) {
        QString id;
        while (!m_restWanted.isEmpty() && id.isEmpty()) {
            const QString wanted = m_restWanted.takeFirst();
            if (m_restPending.contains(wanted)) {
                id = wanted;
            }
        }
        if (id.isEmpty()) {
            // Lists taken out of order through m_restWanted leave gaps that this scan steps over.
            while (!m_restPending.contains(lists[next])) {
                ++next;
            }
            id = lists[next];
        }
        m_restPending.remove(id);
        auto reading = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, id] {
            return attempt<history::HistoryDatabase::Older>([&] { return db->readOlder(id, *key); });
        });
        history::HistoryDatabase::Older older = valueOrThrow(co_await reading);
        throwIfClosed(alive);
        skipped += older.skipped;
        idsOf.insert(id, std::move(older.ids));
        // A list with no older messages gets no m_restOlder entry, but its ids are still
        // collected.
        if (!older.messages.isEmpty()) {
            m_restOlder.insert(id, std::move(older.messages));
        }
        // Runs after every list, so a wanted chat gets its older messages as soon as they are
        // read.
        deliverWanted();
    }
    if (skipped > 0) {
        log(QStringLiteral("WARNING: %1 records of the chat history \"%2\" cannot be read and were skipped")
                .arg(skipped)
                .arg(m_path));
        reportDamage(m_path, skipped);
    }
    Rest rest;
    // The ids of every list go into rest.ids; rest.older holds only the lists not already handed
    // out through olderLoaded.
    for (const QString &id : lists) {
        for (const QString &each : std::as_const(idsOf[id])) {
            rest.ids.insert(each);
        }
    }
    rest.older = std::exchange(m_restOlder, {});
    // Started and not awaited; it queues on the worker, and checkInBackground handles its result
    // itself.
    checkInBackground();
    co_return rest;
}

// Reads one chat's older messages directly, outside any loadRest run.
QCoro::Task<MessageList> ChatHistory::loadOlder(QString chatId)
{
    if (!m_open) {
        throw std::runtime_error("the chat history is not open");
    }
    auto reading = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, chatId] {
        return attempt<history::HistoryDatabase::Older>([&] { return db->readOlder(chatId, *key); });
    });
    const QPointer<ChatHistory> alive(this);
    history::HistoryDatabase::Older older = valueOrThrow(co_await reading);
    throwIfClosed(alive);
    if (older.skipped > 0) {
        log(QStringLiteral("WARNING: %1 records of the chat history \"%2\" cannot be read and were skipped")
                .arg(older.skipped)
                .arg(m_path));
        reportDamage(m_path, older.skipped);
    }
    co_return older.messages;
}

// The request is remembered even when no run is going, so a later loadRest puts it first. During a
// run, a pending list moves to the front, so the latest request goes ahead of earlier ones.
void ChatHistory::loadSoon(const QString &chatId)
{
    m_wanted.insert(chatId);
    if (m_restRunning && m_restPending.contains(chatId)) {
        m_restWanted.prepend(chatId);
    }
    deliverWanted();
}

// Wanted lists already read are moved out of m_restOlder first and emitted after the loop, so each
// is delivered once and is left out of Rest.older.
void ChatHistory::deliverWanted()
{
    if (!m_restRunning) {
        return;
    }
    QList<std::pair<QString, MessageList>> ready;
    for (auto it = m_restOlder.begin(); it != m_restOlder.end();) {
        if (m_wanted.contains(it.key())) {
            ready.append({it.key(), std::move(it.value())});
            it = m_restOlder.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto &[id, older] : ready) {
        Q_EMIT olderLoaded(id, older);
    }
}

// Older messages go in front of each current list. Example: head m5 with current m5, m6 and older
// m1 to m4 gives m1 to m6. If m5 was deleted meanwhile and the current list starts with m6, the
// older part is dropped.
MessageMap ChatHistory::merged(MessageMap current, const MessageMap &older) const
{
    for (auto it = older.cbegin(); it != older.cend(); ++it) {
        const auto head = m_pageHeads.constFind(it.key());
        const auto list = current.find(it.key());
        if (head == m_pageHeads.cend()) {
            // No message of the list was shown yet: all of it is older.
            if (list == current.end()) {
                current.insert(it.key(), it.value());
            } else {
                MessageList whole = it.value();
                whole.append(*list);
                *list = std::move(whole);
            }
            continue;
        }
        if (list == current.end() || list->isEmpty() || list->front().id() != *head) {
            continue; // deleted (or replaced) while loading
        }
        MessageList whole = it.value();
        whole.append(*list);
        *list = std::move(whole);
    }
    return current;
}

QCoro::Task<> ChatHistory::checkInBackground()
{
    // Every page read once, after the load so it does not hold up the start.
    auto checking = QtConcurrent::run(&m_worker, [db = m_db] {
        // An exception from check is turned into text as well, so it is reported as damage just
        // like a problem check returns. An empty result means none.
        try {
            return db->check();
        } catch (const std::exception &e) {
            return errorText(e);
        }
    });
    const QPointer<ChatHistory> alive(this);
    const QString problem = co_await checking;
    if (!alive) {
        co_return;
    }
    if (!problem.isEmpty()) {
        log(QStringLiteral("WARNING: the chat history \"%1\" is damaged (%2); what could be read was loaded")
                .arg(m_path, problem));
        reportDamage(m_path, 0);
    }
}

QCoro::Task<bool> ChatHistory::save(QList<Chat> chats, MessageMap messages, std::optional<StoredSessions> sessions)
{
    if (!m_open) {
        m_lastError = QStringLiteral("the chat history is not open");
        co_return false;
    }
    // The cutoff is taken before the job is queued, so a cutoff set while the job runs waits for
    // the next save.
    const std::optional<qint64> purgeBefore = std::exchange(m_purgeBefore, std::nullopt);
    auto writing = QtConcurrent::run(&m_worker, [db = m_db, key = m_key, chats = std::move(chats),
                                                 messages = std::move(messages), sessions = std::move(sessions),
                                                 purgeBefore] {
        return attempt<history::HistoryDatabase::Written>([&] {
            // The purge and the save run in one job, and truncateLog runs only when rows were
            // deleted.
            const int purged = purgeBefore ? db->deleteBefore(*purgeBefore) : 0;
            history::HistoryDatabase::Written written = db->save(chats, messages, *key, sessions);
            if (purged > 0) {
                db->truncateLog();
            }
            return written;
        });
    });
    const QPointer<ChatHistory> alive(this);
    const Outcome<history::HistoryDatabase::Written> written = co_await writing;
    if (!alive) {
        co_return false;
    }
    if (const auto *error = std::get_if<QString>(&written)) {
        m_lastError = *error;
        // The next save deletes them instead.
        if (purgeBefore) {
            // Example: cutoff 1000 was taken, purgeBefore(2000) arrived meanwhile and the save
            // failed; max(2000, 1000) keeps 2000.
            m_purgeBefore = std::max(m_purgeBefore.value_or(*purgeBefore), *purgeBefore);
        }
        co_return false;
    }
    co_return true;
}

QCoro::Task<bool> ChatHistory::writePending()
{
    if (!m_open) {
        m_lastError = QStringLiteral("the chat history is not open");
        co_return false;
    }
    // Queues behind any save already on the worker; a failure's text goes to m_lastError, as in
    // save.
    auto writing = QtConcurrent::run(&m_worker, [db = m_db] {
        return attempt<bool>([&] {
            db->writePending();
            return true;
        });
    });
    const QPointer<ChatHistory> alive(this);
    const Outcome<bool> written = co_await writing;
    if (!alive) {
        co_return false;
    }
    if (const auto *error = std::get_if<QString>(&written)) {
        m_lastError = *error;
        co_return false;
    }
    co_return true;
}

void ChatHistory::purgeBefore(const QDateTime &cutoff)
{
    const qint64 millis = cutoff.toMSecsSinceEpoch();
    // Only the latest cutoff is kept. Example: 500 then 300 leaves 500.
    m_purgeBefore = std::max(m_purgeBefore.value_or(millis), millis);
}

void ChatHistory::clearOnDisk()
{
    // A history never opened here has nothing on disk for this to erase.
    if (!m_open) {
        return;
    }
    auto erasing = QtConcurrent::run(&m_worker, [db = m_db, path = m_path] {
        try {
            db->clear();
        } catch (const std::exception &e) {
            // Nobody awaits this job, so its errors are only logged from the worker thread.
            corvane::log(kComponent, QStringLiteral("ERROR: cannot erase the chat history \"%1\": %2")
                                         .arg(path, QString::fromUtf8(e.what())));
        }
    });
    Q_UNUSED(erasing); // runs on its own; later jobs queue behind it
}

} // namespace corvane
