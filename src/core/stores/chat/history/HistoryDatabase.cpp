/*
 * Keeps a chat history in an SQLite file: the chat list as rows ordered by position, each list's
 * messages as rows keyed by list id and sequence number, and one session per chat. Message texts,
 * payloads, chat previews and sessions are sealed under a storage key together with a context
 * naming their row. open() creates or upgrades the layout and, once, moves a damaged file aside
 * and starts afresh; readFront(), readOlder() and readRest() load rows and remember in m_chats,
 * m_lists and m_sessions what the tables hold. save() compares new state with that memory and
 * writes only differences, keeping small saves without deletions as pending patchsets and rolling
 * back. Every other entry point first writes those pending saves into the tables with
 * writePending().
 */
#include "stores/chat/history/HistoryDatabase.h"

#include "models/RecordError.h"
#include "models/RecordJson.h"
#include "storage/MoveAside.h"
#include "stores/chat/history/Patchset.h"
#include "stores/chat/history/PendingSaves.h"
#include "stores/chat/history/SealedText.h"

#include "storage/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

namespace corvane::history {
namespace {

// 1: the first layout. 2: each message's receipt times and how it travelled.
constexpr int kSchema = 2;

// Bounds of the pending saves: past either, the next save writes them into
// the tables. A save whose changes take more than the last bound is
// committed at once.
constexpr size_t kMostPendingSaves = 64;
// The total of all pending patchsets: save() adds the new patchset's size to m_pending->size() and
// commits when the sum would pass 256 KiB.
constexpr qint64 kMostPendingBytes = 256 * 1024;
// A single save whose patchset exceeds 16 KiB is committed straight away, even when nothing is
// pending yet.
constexpr qsizetype kLargestPendingSave = 16 * 1024;

// Raised while opening when the file is not a sound history database.
struct Damaged {
    // Handed back to the caller as Opened::damageReason once the file has been moved aside, or as
    // the error when it could not be.
    QString reason;
};

// Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB (267) masks to
// 11, SQLITE_CORRUPT, and counts as damage as well.
bool isDamageCode(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The associated data of a sealed text: which row it belongs to.
QByteArray messageContext(const std::string &listKey, const QString &messageId)
{
    // A fixed label, NUL, the list key, NUL, the message id; the separators keep key "ab" with id
    // "c" apart from key "a" with id "bc". A text copied into another row therefore does not open
    // there.
    QByteArray context("corvane/history/message");
    context += '\0';
    context += QByteArray::fromStdString(listKey);
    context += '\0';
    context += messageId.toUtf8();
    return context;
}

// A message's kept frame is sealed for its row as well, apart from its text.
QByteArray payloadContext(const std::string &listKey, const QString &messageId)
{
    // The same context with "\0payload" appended, so a row's payload cannot be opened as that
    // row's text, and a text cannot be opened as a payload.
    return messageContext(listKey, messageId) + QByteArrayLiteral("\0payload");
}

// Keyed by the chat id only, not by position, so a preview still opens after writeChats gives its
// chat a new position.
QByteArray chatContext(const QString &chatId)
{
    QByteArray context("corvane/history/chat");
    context += '\0';
    context += chatId.toUtf8();
    return context;
}

// A label of its own, so a chat's sealed preview cannot be opened as that chat's session, even
// though both use the same id.
QByteArray sessionContext(const QString &chatId)
{
    QByteArray context("corvane/history/session");
    context += '\0';
    context += chatId.toUtf8();
    return context;
}

// Copies the column's bytes by length, so the whole stored text is read; a NULL column gives an
// empty string.
QString textOf(const SQLite::Column &column)
{
    return QString::fromUtf8(static_cast<const char *>(column.getBlob()), column.getBytes());
}

// A NULL column is nothing; any other value is read as text, whatever type it was stored with.
std::optional<QString> optionalText(const SQLite::Column &column)
{
    if (column.isNull()) {
        return std::nullopt;
    }
    return textOf(column);
}

std::optional<int> optionalInt(const SQLite::Column &column)
{
    if (column.isNull()) {
        return std::nullopt;
    }
    return column.getInt();
}

QByteArray blobOf(const SQLite::Column &column)
{
    // Raw bytes, no copy: only read while the row is current.
    return QByteArray::fromRawData(static_cast<const char *>(column.getBlob()), column.getBytes());
}

// Stored as UTF-8 text, which textOf() reads back.
void bindText(SQLite::Statement &statement, int index, const QString &text)
{
    statement.bind(index, text.toStdString());
}

void bindOptionalText(SQLite::Statement &statement, int index, const std::optional<QString> &text)
{
    if (text) {
        bindText(statement, index, *text);
    } else {
        statement.bind(index);
    }
}

void bindOptionalInt(SQLite::Statement &statement, int index, const std::optional<int> &value)
{
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index);
    }
}

void bindBlob(SQLite::Statement &statement, int index, const QByteArray &bytes)
{
    statement.bind(index, bytes.constData(), int(bytes.size()));
}

// Resetting and clearing the bindings lets a prepared statement be rebound for the next row in a
// loop; clearing returns every parameter to NULL, so a value bound for one row cannot carry over
// to the next.
void run(SQLite::Statement &statement)
{
    statement.exec();
    statement.reset();
    statement.clearBindings();
}

// --- chats ------------------------------------------------------------------

constexpr const char *kChatColumns =
    "id, type, name, avatar_path, last_message, last_message_time, unread_count, is_pinned, is_muted, "
    "is_online, member_count, subscriber_count, peer_public_key, peer_trust_level, pending_peer_key, "
    "protection";

// Binds a chat's sixteen columns from index `first` on.
void bindChat(SQLite::Statement &statement, int first, const Chat &chat, const StorageKey &key)
{
    // The order must match kChatColumns. insertChat passes first = 2 because the position takes
    // index 1; updateChat passes first = 1 and binds the position at 17, after the sixteen
    // columns.
    int i = first;
    bindText(statement, i++, chat.id());
    bindText(statement, i++, enumName(chat.type()));
    bindText(statement, i++, chat.name());
    bindOptionalText(statement, i++, chat.avatarPath());
    if (chat.lastMessage()) {
        // The preview is sealed for this chat's id; a chat without a preview gets a NULL column.
        bindBlob(statement, i++, sealText(*chat.lastMessage(), chatContext(chat.id()), key));
    } else {
        statement.bind(i++);
    }
    if (chat.lastMessageTime()) {
        // Milliseconds since the epoch; chatFromRow turns the value back into a time.
        statement.bind(i++, static_cast<int64_t>(chat.lastMessageTime()->toMSecsSinceEpoch()));
    } else {
        statement.bind(i++);
    }
    statement.bind(i++, chat.unreadCount());
    // Flags are stored as 0 or 1 and read back as "not 0".
    statement.bind(i++, chat.isPinned() ? 1 : 0);
    statement.bind(i++, chat.isMuted() ? 1 : 0);
    statement.bind(i++, chat.isOnline() ? 1 : 0);
    bindOptionalInt(statement, i++, chat.memberCount());
    bindOptionalInt(statement, i++, chat.subscriberCount());
    bindOptionalText(statement, i++, chat.peerPublicKey());
    // Enumerations are stored by name and read back with the matching *FromName function, which
    // throws RecordError on an unknown name.
    bindText(statement, i++, enumName(chat.peerTrustLevel()));
    bindOptionalText(statement, i++, chat.pendingPeerKey());
    bindText(statement, i++, enumName(chat.protection()));
}

// The chat in the current row (columns from `first` on), or nothing when the
// row cannot be read.
std::optional<Chat> chatFromRow(SQLite::Statement &row, int first, const StorageKey &key)
{
    // Reads the columns in bindChat's order. A preview that does not open, or a RecordError from a
    // name or a time, makes the row unreadable, and the caller counts it as skipped. SQLite errors
    // are not caught here.
    try {
        int i = first;
        ChatFields f;
        f.id = textOf(row.getColumn(i++));
        f.type = chatTypeFromName(textOf(row.getColumn(i++)));
        f.name = textOf(row.getColumn(i++));
        f.avatarPath = optionalText(row.getColumn(i++));
        const SQLite::Column preview = row.getColumn(i++);
        if (!preview.isNull()) {
            // Nothing comes back when the key or the context does not match, for instance when a
            // preview's bytes sit under another chat id.
            f.lastMessage = openText(blobOf(preview), chatContext(f.id), key);
            if (!f.lastMessage) {
                return std::nullopt;
            }
        }
        const SQLite::Column time = row.getColumn(i++);
        if (!time.isNull()) {
            f.lastMessageTime = recordjson::timeFromMillis(time.getInt64(), "lastMessageTime");
        }
        f.unreadCount = row.getColumn(i++).getInt();
        f.isPinned = row.getColumn(i++).getInt() != 0;
        f.isMuted = row.getColumn(i++).getInt() != 0;
        f.isOnline = row.getColumn(i++).getInt() != 0;
        f.memberCount = optionalInt(row.getColumn(i++));
        f.subscriberCount = optionalInt(row.getColumn(i++));
        f.peerPublicKey = optionalText(row.getColumn(i++));
        f.peerTrustLevel = trustLevelFromName(textOf(row.getColumn(i++)));
        f.pendingPeerKey = optionalText(row.getColumn(i++));
        f.protection = chatProtectionFromName(textOf(row.getColumn(i++)));
        return Chat(std::move(f));
    } catch (const RecordError &) {
        return std::nullopt;
    }
}

// Compares every stored field, so writeChats issues an UPDATE only when at least one column would
// change.
bool sameChat(const Chat &a, const Chat &b)
{
    const ChatFields &x = a.fields();
    const ChatFields &y = b.fields();
    return x.id == y.id && x.type == y.type && x.name == y.name && x.avatarPath == y.avatarPath &&
           x.lastMessage == y.lastMessage && x.lastMessageTime == y.lastMessageTime &&
           x.unreadCount == y.unreadCount && x.isPinned == y.isPinned && x.isMuted == y.isMuted &&
           x.isOnline == y.isOnline && x.memberCount == y.memberCount &&
           x.subscriberCount == y.subscriberCount && x.peerPublicKey == y.peerPublicKey &&
           x.peerTrustLevel == y.peerTrustLevel && x.pendingPeerKey == y.pendingPeerKey &&
           x.protection == y.protection;
}

// --- messages ---------------------------------------------------------------

constexpr const char *kMessageColumns =
    "id, record_chat_id, sender_id, text, type, image_path, timestamp, status, "
    "is_outgoing, encrypted_payload, delivered_at, read_at, sealing, recipients, tries, waited";
// Must equal the number of names in kMessageColumns; insertMessageSql() and the update's list key
// and sequence indices (17 and 18) depend on it.
constexpr int kMessageColumnCount = 16;

// "INSERT INTO messages" with the list key, the row number and every column.
std::string insertMessageSql()
{
    // Gives "INSERT INTO messages (chat_id, seq, id, …, waited) VALUES (?, ?" followed by sixteen
    // ", ?", which makes 18 parameters in all.
    std::string sql = std::string("INSERT INTO messages (chat_id, seq, ") + kMessageColumns + ") VALUES (?, ?";
    for (int i = 0; i < kMessageColumnCount; ++i) {
        sql += ", ?";
    }
    return sql + ")";
}

void bindOptionalTime(SQLite::Statement &statement, int index, const std::optional<QDateTime> &time)
{
    if (time) {
        statement.bind(index, static_cast<int64_t>(time->toMSecsSinceEpoch()));
    } else {
        statement.bind(index);
    }
}

// The column name is passed on to timeFromMillis together with the stored value.
std::optional<QDateTime> optionalTime(const SQLite::Column &column, const char *name)
{
    if (column.isNull()) {
        return std::nullopt;
    }
    return recordjson::timeFromMillis(column.getInt64(), name);
}

// Binds a message's sixteen columns from index `first` on. What is not
// known (no receipt time, nothing of the travel) stays NULL.
void bindMessage(SQLite::Statement &statement, int first, const std::string &listKey, const QString &listId,
                 const Message &message, const StorageKey &key)
{
    // The order must match kMessageColumns. insertMessage uses first = 3, after the list key and
    // the sequence; updateMessage uses first = 1 and binds the list key and the sequence at 17 and
    // 18.
    int i = first;
    bindText(statement, i++, message.id());
    // The chat id inside the record is nearly always the list's own.
    if (message.chatId() == listId) {
        // Stored as NULL; readRows puts the list id back for a NULL column, so the round trip
        // gives the same chat id.
        statement.bind(i++);
    } else {
        bindText(statement, i++, message.chatId());
    }
    bindText(statement, i++, message.senderId());
    if (message.text()) {
        // The text is sealed for this list key and message id, so it opens only in a row with that
        // same pair.
        bindBlob(statement, i++, sealText(*message.text(), messageContext(listKey, message.id()), key));
    } else {
        statement.bind(i++);
    }
    bindText(statement, i++, enumName(message.type()));
    bindOptionalText(statement, i++, message.imagePath());
    statement.bind(i++, static_cast<int64_t>(message.timestamp().toMSecsSinceEpoch()));
    bindText(statement, i++, enumName(message.status()));
    statement.bind(i++, message.isOutgoing() ? 1 : 0);
    // The payload is sealed separately, under the payload context, so the text and the payload of
    // one row cannot be swapped.
    if (message.encryptedPayload()) {
        bindBlob(statement, i++, sealText(*message.encryptedPayload(), payloadContext(listKey, message.id()), key));
    } else {
        statement.bind(i++);
    }
    bindOptionalTime(statement, i++, message.deliveredAt());
    bindOptionalTime(statement, i++, message.readAt());
    const MessageTravel &travel = message.travel();
    // An unknown sealing is written as NULL; readRows then leaves the field at its default.
    if (travel.sealing != MessageSealing::unknown) {
        bindText(statement, i++, enumName(travel.sealing));
    } else {
        statement.bind(i++);
    }
    // Zero is written as NULL, and readRows reads NULL back as 0, so 0 → NULL → 0 and 3 → 3 → 3.
    bindOptionalInt(statement, i++, travel.recipients ? std::optional<int>(travel.recipients) : std::nullopt);
    bindOptionalInt(statement, i++, travel.tries ? std::optional<int>(travel.tries) : std::nullopt);
    // Only true is stored, as 1; false is NULL and reads back as false.
    bindOptionalInt(statement, i++, travel.waited ? std::optional<int>(1) : std::nullopt);
}

// Texts that repeat row after row (the list's chat id, its two senders) are
// shared instead of allocated for every message.
class TextReuse {
public:
    // Compares the column's bytes with the cached entries, so a hit makes no new string. With two
    // senders A and B, A misses and fills slot 0, B misses and fills slot 1, and every later row
    // hits. A fourth distinct text overwrites the slot at m_next, the oldest one written, and
    // m_used stops growing at three.
    QString text(const SQLite::Column &column)
    {
        const char *bytes = static_cast<const char *>(column.getBlob());
        const int size = column.getBytes();
        for (size_t i = 0; i < m_used; ++i) {
            const Entry &entry = m_entries[i];
            if (entry.utf8.size() == size && std::equal(bytes, bytes + size, entry.utf8.constData())) {
                return entry.text;
            }
        }
        Entry entry{QByteArray(bytes, size), QString::fromUtf8(bytes, size)};
        m_entries[m_next] = entry;
        m_next = (m_next + 1) % m_entries.size();
        m_used = std::min(m_used + 1, m_entries.size());
        return entry.text;
    }

private:
    struct Entry {
        QByteArray utf8;
        QString text;
    };
    // A ring of three; m_next is the slot to overwrite next, and m_used is how many slots have
    // been filled.
    std::array<Entry, 3> m_entries;
    size_t m_next = 0;
    size_t m_used = 0;
};

// An enumeration value from its stored name, compared as bytes (no text is
// made per row); throws RecordError for a name that is not one.
template <typename Enum, int Count> Enum enumFromColumn(const SQLite::Column &column)
{
    // Built once per enumeration, from enumName(Enum(0)) up to Enum(Count - 1). Count must match
    // the enumeration's number of values, which are taken as 0 to Count - 1: readRows uses 2 for
    // MessageType, 7 for MessageStatus and 5 for MessageSealing.
    static const std::array<QByteArray, Count> names = [] {
        std::array<QByteArray, Count> all;
        for (int i = 0; i < Count; ++i) {
            all[size_t(i)] = enumName(Enum(i)).toUtf8();
        }
        return all;
    }();
    const char *bytes = static_cast<const char *>(column.getBlob());
    const int size = column.getBytes();
    for (int i = 0; i < Count; ++i) {
        const QByteArray &name = names[size_t(i)];
        if (name.size() == size && std::equal(bytes, bytes + size, name.constData())) {
            return Enum(i);
        }
    }
    // readRows catches this and counts the row as skipped.
    throw RecordError("unknown value " + std::string(bytes, size_t(size)));
}

// Compares every field, including the travel, so writeList leaves a row alone only when nothing
// stored would change.
bool sameMessage(const Message &a, const Message &b)
{
    const MessageFields &x = a.fields();
    const MessageFields &y = b.fields();
    return x.id == y.id && x.chatId == y.chatId && x.senderId == y.senderId && x.text == y.text &&
           x.type == y.type && x.imagePath == y.imagePath && x.timestamp == y.timestamp &&
           x.status == y.status && x.isOutgoing == y.isOutgoing && x.encryptedPayload == y.encryptedPayload &&
           x.deliveredAt == y.deliveredAt && x.readAt == y.readAt && x.travel == y.travel;
}

// True when only what receipts change differs: the status and its times.
// Such a change leaves the sealed text alone.
bool onlyReceiptDiffers(const Message &a, const Message &b)
{
    // Takes a copy of a's fields and gives it b's status and receipt times; if the copy then
    // equals b, nothing else differed. A change from delivered to read passes, while an edited
    // text fails and gets a full update.
    MessageFields x = a.fields();
    x.status = b.status();
    x.deliveredAt = b.deliveredAt();
    x.readAt = b.readAt();
    return sameMessage(Message(std::move(x)), b);
}

// --- sessions ---------------------------------------------------------------

QByteArray sealSession(const QString &chatId, const StoredSession &session, const StorageKey &key)
{
    // ordered_json keeps the keys in insertion order. The "opening_key" key is written only for a
    // non-empty opening key, and the one-time pre-key only together with it.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = session.state.toStdString();
    json["number"] = session.number;
    if (!session.openingKey.isEmpty()) {
        json["opening_key"] = session.openingKey.toStdString();
        if (session.openingOneTimePreKey) {
            json["opening_one_time_pre_key"] = session.openingOneTimePreKey->toStdString();
        }
    }
    // Sealed for this chat's session context, so the blob opens only under the same chat id.
    return sealText(QString::fromStdString(json.dump()), sessionContext(chatId), key);
}

std::optional<StoredSession> openSession(const QString &chatId, const QByteArray &sealed,
                                         const StorageKey &key)
{
    // Returns nothing when the blob does not open, or when the text lacks a string "state" or an
    // integer "number".
    const std::optional<QString> text = openText(sealed, sessionContext(chatId), key);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails
    // the check below instead of throwing.
    const auto json = nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("state") || !json["state"].is_string() ||
        !json.contains("number") || !json["number"].is_number_integer()) {
        return std::nullopt;
    }
    StoredSession session;
    session.state = QString::fromStdString(json["state"].get<std::string>());
    session.number = json["number"].get<qint64>();
    // An opening key that is absent or not a string is skipped without failing the session; the
    // one-time pre-key is read only inside it.
    if (const auto opening = json.find("opening_key"); opening != json.end() && opening->is_string()) {
        session.openingKey = QString::fromStdString(opening->get<std::string>());
        if (const auto oneTime = json.find("opening_one_time_pre_key");
            oneTime != json.end() && oneTime->is_string()) {
            session.openingOneTimePreKey = QString::fromStdString(oneTime->get<std::string>());
        }
    }
    return session;
}

// Writes what differs between `before` and `now`: changed sessions replaced,
// dropped ones deleted.
void writeSessions(SQLite::Database &db, const StoredSessions &before, const StoredSessions &now,
                   const StorageKey &key, HistoryDatabase::Written &written)
{
    // Updated in place: the row and its key stay where they are.
    SQLite::Statement upsert(db, "INSERT INTO sessions (chat_id, session) VALUES (?, ?) "
                                 "ON CONFLICT (chat_id) DO UPDATE SET session = excluded.session");
    // Sessions that are new or changed are upserted; each unchanged one, compared with ==, is
    // skipped.
    SQLite::Statement remove(db, "DELETE FROM sessions WHERE chat_id = ?");
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old != before.cend() && *old == *it) {
            continue;
        }
        bindText(upsert, 1, it.key());
        bindBlob(upsert, 2, sealSession(it.key(), *it, key));
        run(upsert);
        // A chat id absent from `before` counts as inserted, a changed one as updated.
        ++(old == before.cend() ? written.inserted : written.updated);
    }
    // Ids found only in `before` are deleted; the two loops touch disjoint ids, so their order
    // does not matter.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!now.contains(it.key())) {
            bindText(remove, 1, it.key());
            run(remove);
            ++written.deleted;
        }
    }
}

constexpr int kPageSize = 4096;

std::unique_ptr<SQLite::Database> openFile(const QString &path)
{
    const std::string file = path.toStdString();
    // Created readable by the user only; SQLite gives its journal and
    // write-ahead log the same mode.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to open() is cut by the umask, and an existing file keeps the mode it has, so
    // fchmod sets 0600 either way. If the open fails, the Database constructor below reports the
    // error.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    auto db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A lock held by another connection is waited on for up to 2000 ms before the statement fails
    // as busy.
    db->setBusyTimeout(2000);
    // Pages of the file system's block size. Each received message dirties
    // three (its row, its chat's row, its session); smaller pages write fewer
    // bytes per commit but still whole blocks, and a large history of 1 KiB
    // pages takes two and a half times the room and loads slower. This
    // applies to a new file only.
    db->exec("PRAGMA page_size=" + std::to_string(kPageSize));
    if (db->execAndGet("PRAGMA journal_mode=WAL").getString() != "wal") {
        throw SQLite::Exception("cannot switch the journal to WAL");
    }
    // A message is acknowledged to the relay once its save has committed, and
    // the relay then drops its copy: commits must survive a power cut too.
    db->exec("PRAGMA synchronous=FULL");
    // Deleted rows are overwritten, not left in free pages.
    db->exec("PRAGMA secure_delete=ON");
    // Temporary tables and indices are kept in memory rather than in temporary files.
    db->exec("PRAGMA temp_store=MEMORY");
    // The log is emptied by checkpoints as usual; this also gives its disk
    // space back after a large transaction (the first start's move-in).
    db->exec("PRAGMA journal_size_limit=4194304");
    // A file that is not a database fails here already; a damaged page
    // shows when it is read, or in check() once the history is loaded.
    db->execAndGet("SELECT count(*) FROM sqlite_master");
    return db;
}

} // namespace

HistoryDatabase::HistoryDatabase() = default;

HistoryDatabase::~HistoryDatabase()
{
    // On the disk already: what cannot be written now is written on the next open.
    try {
        // writePending() returns at once when no pending save store was opened; only SQLite errors
        // are swallowed, so nothing is thrown out of the destructor.
        if (m_db) {
            writePending();
        }
    } catch (const SQLite::Exception &) {
    }
}

// Makes at most two attempts. A damaged file met on the first attempt is moved aside with its
// companions, the reason and the new place are put in the result, and a fresh file is created on
// the second. Any other failure, or damage met twice, returns with result.error set and ok false.
HistoryDatabase::Opened HistoryDatabase::open(const QString &path)
{
    Opened result;
    m_path = path;
    const QString dir = QFileInfo(path).absolutePath();
    // Without its folder the file cannot be created, so nothing is attempted.
    if (!createPrivateFolders(dir)) {
        result.error = QStringLiteral("cannot create the folder \"%1\"").arg(dir);
        return result;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::optional<QString> damage;
        try {
            m_db = openFile(path);
            // The stored layout number, which is kSchema for a file made just now.
            const int found = createSchema();
            // Saves a crash left pending are written before anything is read.
            m_pending = std::make_unique<PendingSaves>();
            // The pending-save generation last committed with the tables, or 0 when no save has
            // ever been marked.
            const qint64 written =
                m_db->execAndGet("SELECT coalesce((SELECT value FROM meta WHERE key = 'pending_written'), 0)")
                    .getInt64();
            // The pending file sits beside the database under the same name with "-pending". When
            // open() reports true, its records are applied and committed before any read.
            if (m_pending->open(path + QStringLiteral("-pending"), quint64(written))) {
                writePending();
            }
            // The saves pending beside an older file were recorded in its
            // layout: they are in the tables before the layout changes.
            if (found < kSchema) {
                upgradeSchema(found);
            }
            // Success leaves m_db and m_pending open for the other methods.
            result.ok = true;
            return result;
        } catch (const Damaged &e) {
            damage = e.reason;
        } catch (const SQLite::Exception &e) {
            // A generic SQLITE_ERROR also counts as damage, so a file whose tables cannot be used
            // is moved aside instead of failing every open.
            if (isDamageCode(e.getErrorCode()) || (e.getErrorCode() & 0xff) == SQLITE_ERROR) {
                damage = QString::fromUtf8(e.what());
            } else {
                result.error = QString::fromUtf8(e.what());
            }
        }
        // Both are closed before the file is moved, so no handle still points at it.
        m_pending.reset();
        m_db.reset();
        // The fallback text is used only when neither a damage reason nor an error message was
        // set.
        if (!damage || attempt > 0) {
            if (result.error.isEmpty()) {
                result.error = damage.value_or(QStringLiteral("cannot be opened"));
            }
            return result;
        }
        // The -pending file goes aside with the database: its patchsets were made against the old
        // rows and would otherwise be applied to the new file.
        const auto aside = moveAside(path);
        if (!aside || !moveCompanion(path, *aside, QStringLiteral("-wal")) ||
            !moveCompanion(path, *aside, QStringLiteral("-shm")) ||
            !moveCompanion(path, *aside, QStringLiteral("-pending"))) {
            result.error =
                QStringLiteral("the file is damaged (%1) and could not be moved aside").arg(*damage);
            return result;
        }
        // The loop then runs once more, against a path where no file exists any more.
        result.damageReason = *damage;
        result.keptAt = *aside;
    }
    return result;
}

// Runs in an IMMEDIATE transaction, which takes the write lock at its start, so no other writer
// can come between reading the schema row and inserting it. A file without the row is taken as new
// and gets kSchema; a value outside 1 to kSchema, for example 3, raises Damaged and has open()
// move the file aside.
int HistoryDatabase::createSchema()
{
    SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    // key/value pairs: "schema", "migrated", "sessions_moved" and "pending_written". The value
    // column has no type, so any stored value keeps its own.
    m_db->exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID");
    // position is an INTEGER PRIMARY KEY, an alias of the rowid; the chat list is read in
    // ascending position, and positions may go below zero (see writeChats).
    m_db->exec("CREATE TABLE IF NOT EXISTS chats ("
               "position INTEGER PRIMARY KEY, "
               "id TEXT NOT NULL, type TEXT NOT NULL, name TEXT NOT NULL, avatar_path TEXT, "
               "last_message BLOB, last_message_time INTEGER, unread_count INTEGER NOT NULL, "
               "is_pinned INTEGER NOT NULL, is_muted INTEGER NOT NULL, is_online INTEGER NOT NULL, "
               "member_count INTEGER, subscriber_count INTEGER, peer_public_key TEXT, "
               "peer_trust_level TEXT NOT NULL, pending_peer_key TEXT, protection TEXT NOT NULL)");
    // Keyed by (chat_id, seq) without a rowid, so one list's rows are stored together in sequence
    // order, and readFront finds each next list by seeking along that key. encrypted_payload is
    // declared TEXT, but sealed blobs stay blobs under TEXT affinity, which lets readRows tell
    // them from older plain text.
    m_db->exec("CREATE TABLE IF NOT EXISTS messages ("
               "chat_id TEXT NOT NULL, seq INTEGER NOT NULL, "
               "id TEXT NOT NULL, record_chat_id TEXT, sender_id TEXT NOT NULL, text BLOB, "
               "type TEXT NOT NULL, image_path TEXT, timestamp INTEGER NOT NULL, status TEXT NOT NULL, "
               "is_outgoing INTEGER NOT NULL, encrypted_payload TEXT, "
               "delivered_at INTEGER, read_at INTEGER, sealing TEXT, recipients INTEGER, tries INTEGER, "
               "waited INTEGER, "
               "PRIMARY KEY (chat_id, seq)) WITHOUT ROWID");
    // A rowid table: a session (over a kilobyte) stays on its leaf page, where
    // an index-shaped table would spill it into overflow pages on every save.
    m_db->exec(
        "CREATE TABLE IF NOT EXISTS sessions (chat_id TEXT PRIMARY KEY NOT NULL, session BLOB NOT NULL)");
    // Read inside the same transaction that may have just created the tables.
    SQLite::Statement schema(*m_db, "SELECT value FROM meta WHERE key = 'schema'");
    int found = kSchema;
    if (schema.executeStep()) {
        found = schema.getColumn(0).getInt();
        if (found < 1 || found > kSchema) {
            throw Damaged{QStringLiteral("unknown schema %1").arg(found)};
        }
    } else {
        m_db->exec("INSERT INTO meta (key, value) VALUES ('schema', " + std::to_string(kSchema) + ")");
    }
    transaction.commit();
    return found;
}

// Both the added columns and the new schema number are committed in one transaction, so the file
// ends up entirely in one layout or the other.
void HistoryDatabase::upgradeSchema(int from)
{
    SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    if (from < 2) {
        // Every message kept, with nothing known of its receipts or travel.
        for (const char *column : {"delivered_at INTEGER", "read_at INTEGER", "sealing TEXT", "recipients INTEGER",
                                   "tries INTEGER", "waited INTEGER"}) {
            // ADD COLUMN gives the existing rows NULL, which readRows reads as "not known".
            m_db->exec(std::string("ALTER TABLE messages ADD COLUMN ") + column);
        }
    }
    m_db->exec("UPDATE meta SET value = " + std::to_string(kSchema) + " WHERE key = 'schema'");
    transaction.commit();
}

// quick_check yields a single "ok" row for a sound file, otherwise one row per problem. An empty
// result means no problems; otherwise the problems come joined with "; ".
QString HistoryDatabase::check()
{
    SQLite::Statement query(*m_db, "PRAGMA quick_check");
    QStringList problems;
    while (query.executeStep()) {
        const std::string line = query.getColumn(0).getString();
        if (line != "ok") {
            problems << QString::fromStdString(line);
        }
    }
    return problems.join(QStringLiteral("; "));
}

// True once migrate() has committed, since the flag is written in the same transaction as the
// rows.
bool HistoryDatabase::isMigrated()
{
    SQLite::Statement query(*m_db, "SELECT 1 FROM meta WHERE key = 'migrated'");
    return query.executeStep();
}

// True once moveSessions() has committed.
bool HistoryDatabase::areSessionsMoved()
{
    SQLite::Statement query(*m_db, "SELECT 1 FROM meta WHERE key = 'sessions_moved'");
    return query.executeStep();
}

void HistoryDatabase::moveSessions(const StoredSessions &sessions, const StorageKey &key)
{
    // Pending saves are written first, so this transaction does not sit under patchsets that would
    // later be applied over it.
    writePending();
    SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    // INSERT OR IGNORE leaves any session already in the table as it is.
    SQLite::Statement insert(*m_db, "INSERT OR IGNORE INTO sessions (chat_id, session) VALUES (?, ?)");
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it) {
        bindText(insert, 1, it.key());
        bindBlob(insert, 2, sealSession(it.key(), *it, key));
        run(insert);
    }
    m_db->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('sessions_moved', 1)");
    transaction.commit();
}

// Sessions that do not open are counted in the caller's `skipped`, which is added to, not reset.
// They are also left out of m_sessions, so save() sees them in neither the old nor the new state
// and neither rewrites nor deletes their rows.
StoredSessions HistoryDatabase::readSessions(const StorageKey &key, int &skipped)
{
    writePending();
    StoredSessions sessions;
    SQLite::Statement query(*m_db, "SELECT chat_id, session FROM sessions");
    while (query.executeStep()) {
        const QString chatId = textOf(query.getColumn(0));
        if (auto session = openSession(chatId, blobOf(query.getColumn(1)), key)) {
            sessions.insert(chatId, std::move(*session));
        } else {
            ++skipped;
        }
    }
    m_sessions = sessions;
    return sessions;
}

// Appends after what the tables hold: chats after the highest position, and each list after its
// highest sequence. The "migrated" flag is set in the same transaction, so after a crash either
// everything is in place with the flag, or nothing is.
void HistoryDatabase::migrate(const QList<Chat> &chats, const MessageMap &messages, const StorageKey &key)
{
    writePending();
    SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    // -1 for an empty table, so the first chat gets position 0.
    qint64 position = m_db->execAndGet("SELECT coalesce(max(position), -1) FROM chats").getInt64();
    SQLite::Statement insertChat(*m_db, std::string("INSERT INTO chats (position, ") + kChatColumns +
                                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (const Chat &chat : chats) {
        insertChat.bind(1, static_cast<int64_t>(++position));
        bindChat(insertChat, 2, chat, key);
        run(insertChat);
    }
    SQLite::Statement lastSeq(*m_db, "SELECT coalesce(max(seq), -1) FROM messages WHERE chat_id = ?");
    SQLite::Statement insertMessage(*m_db, insertMessageSql());
    for (auto list = messages.cbegin(); list != messages.cend(); ++list) {
        const std::string listKey = list.key().toStdString();
        lastSeq.bind(1, listKey);
        // reset() keeps the binding, but the list key is rebound for every list anyway.
        lastSeq.executeStep();
        qint64 seq = lastSeq.getColumn(0).getInt64();
        lastSeq.reset();
        for (const Message &message : list.value()) {
            insertMessage.bind(1, listKey);
            insertMessage.bind(2, static_cast<int64_t>(++seq));
            // The list id is passed along so that a record whose chat id equals it is stored with
            // a NULL record_chat_id.
            bindMessage(insertMessage, 3, listKey, list.key(), message, key);
            run(insertMessage);
        }
    }
    m_db->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('migrated', 1)");
    transaction.commit();
}

// Reads at most `limit` rows of one list below `below` (a limit of -1 reads all). With newestFirst
// it takes the newest rows, then reverses them into ascending order. For rows 0 to 9 with limit 3,
// it reads 9, 8, 7, sets *lastSeq to 9 and *firstSeq to 7, and returns 7, 8, 9. A skipped row
// still moves the seq bounds, but is left out of both the list and `seqs`, which stay aligned one
// to one.
MessageList HistoryDatabase::readRows(const std::string &listKey, qint64 below, bool newestFirst, int limit,
                                      const StorageKey &key, std::vector<qint64> &seqs, qint64 *lastSeq,
                                      qint64 *firstSeq, int &skipped)
{
    SQLite::Statement query(*m_db, std::string("SELECT seq, ") + kMessageColumns +
                                       " FROM messages WHERE chat_id = ? AND seq < ? ORDER BY seq " +
                                       (newestFirst ? "DESC" : "ASC") + " LIMIT ?");
    query.bind(1, listKey);
    query.bind(2, static_cast<int64_t>(below));
    query.bind(3, limit);
    const QString listId = QString::fromStdString(listKey);
    MessageList list;
    TextReuse reuse;
    bool first = true;
    while (query.executeStep()) {
        const qint64 seq = query.getColumn(0).getInt64();
        if (first && lastSeq) {
            *lastSeq = seq;
        }
        first = false;
        if (firstSeq) {
            *firstSeq = seq;
        }
        try {
            MessageFields f;
            f.id = textOf(query.getColumn(1));
            const SQLite::Column recordChat = query.getColumn(2);
            // A NULL stands for the list's own id, as bindMessage writes it.
            f.chatId = recordChat.isNull() ? listId : textOf(recordChat);
            f.senderId = reuse.text(query.getColumn(3));
            const SQLite::Column text = query.getColumn(4);
            if (!text.isNull()) {
                f.text = openText(blobOf(text), messageContext(listKey, f.id), key);
                if (!f.text) {
                    ++skipped;
                    // A text that does not open drops the whole row, since a message without its
                    // text would be a different message.
                    continue;
                }
            }
            f.type = enumFromColumn<MessageType, 2>(query.getColumn(5));
            f.imagePath = optionalText(query.getColumn(6));
            f.timestamp = recordjson::timeFromMillis(query.getColumn(7).getInt64(), "timestamp");
            f.status = enumFromColumn<MessageStatus, 7>(query.getColumn(8));
            f.isOutgoing = query.getColumn(9).getInt() != 0;
            // Sealed (a blob); an older history kept it as plain text.
            const SQLite::Column payload = query.getColumn(10);
            // A blob is a sealed payload; a text value is plain text from an older history.
            if (payload.isBlob()) {
                // One that does not open is left out; the message stays.
                f.encryptedPayload = openText(blobOf(payload), payloadContext(listKey, f.id), key);
            } else {
                f.encryptedPayload = optionalText(payload);
            }
            f.deliveredAt = optionalTime(query.getColumn(11), "deliveredAt");
            f.readAt = optionalTime(query.getColumn(12), "readAt");
            const SQLite::Column sealing = query.getColumn(13);
            if (!sealing.isNull()) {
                f.travel.sealing = enumFromColumn<MessageSealing, 5>(sealing);
            }
            f.travel.recipients = query.getColumn(14).getInt(); // NULL reads as 0
            f.travel.tries = query.getColumn(15).getInt();
            f.travel.waited = query.getColumn(16).getInt() != 0;
            list.append(Message(std::move(f)));
            seqs.push_back(seq);
        } catch (const RecordError &) {
            ++skipped;
        }
    }
    // Both are reversed together, so seqs[i] stays the sequence of list[i].
    if (newestFirst) {
        std::reverse(list.begin(), list.end());
        std::reverse(seqs.begin(), seqs.end());
    }
    return list;
}

// Throws away what was remembered and rebuilds it from the tables. A chat row that cannot be read
// is left out of m_chats, so writeChats never updates or deletes it; the position bounds still
// count it, so new rows never take its position.
HistoryDatabase::Front HistoryDatabase::readFront(const StorageKey &key, int pageSize)
{
    writePending();
    Front front;
    m_chats = {};
    m_lists.clear();
    {
        SQLite::Statement bounds(*m_db,
                                 "SELECT coalesce(min(position), 0), coalesce(max(position), -1) FROM chats");
        bounds.executeStep();
        m_chats.minPosition = bounds.getColumn(0).getInt64();
        m_chats.maxPosition = bounds.getColumn(1).getInt64();
        SQLite::Statement query(*m_db, std::string("SELECT position, ") + kChatColumns +
                                           " FROM chats ORDER BY position");
        while (query.executeStep()) {
            if (auto chat = chatFromRow(query, 1, key)) {
                m_chats.chats.append(*chat);
                m_chats.positions.push_back(query.getColumn(0).getInt64());
            } else {
                ++front.skipped;
            }
        }
        front.chats = m_chats.chats;
    }
    // Each list's key in turn, found by a seek each rather than a scan.
    SQLite::Statement firstKey(*m_db, "SELECT chat_id FROM messages ORDER BY chat_id LIMIT 1");
    SQLite::Statement nextKey(*m_db,
                              "SELECT chat_id FROM messages WHERE chat_id > ? ORDER BY chat_id LIMIT 1");
    std::optional<std::string> listKey;
    if (firstKey.executeStep()) {
        listKey = firstKey.getColumn(0).getString();
    }
    // Without a page, a list's newest row is all there is to know: what a
    // later save appends goes after it, and readOlder() reads every row.
    SQLite::Statement newestRow(*m_db, "SELECT max(seq) FROM messages WHERE chat_id = ?");
    while (listKey) {
        SavedList saved;
        qint64 newest = -1;
        qint64 oldest = 0;
        // pageSize > 0 reads the newest page; if no row comes back, newest stays -1 and oldest
        // stays 0.
        if (pageSize > 0) {
            saved.messages = readRows(*listKey, std::numeric_limits<qint64>::max(), true, pageSize, key,
                                      saved.seqs, &newest, &oldest, front.skipped);
        } else {
            newestRow.bind(1, *listKey);
            if (newestRow.executeStep() && !newestRow.getColumn(0).isNull()) {
                newest = newestRow.getColumn(0).getInt64();
            }
            newestRow.reset();
            // With newest at 41, pageStart and nextSeq both become 42: nothing is in memory, and
            // readOlder() reads every row below 42.
            oldest = newest + 1;
        }
        // Appended messages get sequences after the newest row, including one that was skipped, so
        // no sequence is used twice.
        saved.nextSeq = newest + 1;
        saved.pageStart = oldest;
        const QString id = QString::fromStdString(*listKey);
        // Only non-empty pages are returned, but every list with rows gets an entry in m_lists.
        if (!saved.messages.isEmpty()) {
            front.pages.insert(id, saved.messages);
        }
        m_lists.emplace(id, std::move(saved));
        nextKey.bind(1, *listKey);
        listKey.reset();
        if (nextKey.executeStep()) {
            listKey = nextKey.getColumn(0).getString();
        }
        nextKey.reset();
    }
    return front;
}

// Completes every list through readOlder(), gathering the older messages and the ids of all
// messages now in memory, along with the skipped count.
HistoryDatabase::Rest HistoryDatabase::readRest(const StorageKey &key)
{
    writePending();
    Rest rest;
    for (const QString &id : listIds()) {
        Older older = readOlder(id, key);
        if (!older.messages.isEmpty()) {
            rest.older.insert(id, std::move(older.messages));
        }
        // The ids include the first page read by readFront(), since readOlder() lists every
        // message it holds.
        for (const QString &each : std::as_const(older.ids)) {
            rest.ids.insert(each);
        }
        rest.skipped += older.skipped;
    }
    return rest;
}

// In the std::map's key order.
QStringList HistoryDatabase::listIds() const
{
    QStringList ids;
    for (const auto &[id, saved] : m_lists) {
        ids.append(id);
    }
    return ids;
}

// A list not in memory gives an empty result. Otherwise the rows below pageStart are read in
// ascending order and put in front of what is held: with pageStart 7, rows 0 to 6 go before 7 to
// 9. pageStart then becomes 0, so a second call reads nothing. Only the older messages are
// returned, but the ids cover the whole list.
HistoryDatabase::Older HistoryDatabase::readOlder(const QString &listId, const StorageKey &key)
{
    writePending();
    Older result;
    const auto found = m_lists.find(listId);
    if (found == m_lists.end()) {
        return result;
    }
    SavedList &saved = found->second;
    if (saved.pageStart > 0) {
        std::vector<qint64> seqs;
        MessageList older = readRows(listId.toStdString(), saved.pageStart, false, -1, key, seqs, nullptr,
                                     nullptr, result.skipped);
        if (!older.isEmpty()) {
            result.messages = older;
            older.append(saved.messages);
            seqs.insert(seqs.end(), saved.seqs.begin(), saved.seqs.end());
            saved.messages = std::move(older);
            saved.seqs = std::move(seqs);
        }
        // Set even when every older row was skipped, so they are not read again.
        saved.pageStart = 0;
    }
    result.ids.reserve(saved.messages.size());
    for (const Message &message : std::as_const(saved.messages)) {
        result.ids.append(message.id());
    }
    return result;
}

// Returns the new memory of the chat list without storing it; save() does that once the save has
// gone through. Chats are paired with old ones by id and turn: with old [A, B, A] and new [A, A],
// the first A keeps row 0 and the second keeps row 2, while B's row is deleted.
HistoryDatabase::SavedChats HistoryDatabase::writeChats(const QList<Chat> &chats, const StorageKey &key,
                                                        Written &written)
{
    // Chats: matched by id (and, for a repeated id, by its turn), so a chat
    // keeps its row while it keeps its place in the list.
    SavedChats nextChats = m_chats;
    // The same shared list data as the last save or read means nothing changed, so no row is
    // touched.
    if (chats.isSharedWith(m_chats.chats)) {
        return nextChats;
    }
    SQLite::Statement insertChat(*m_db, std::string("INSERT INTO chats (position, ") + kChatColumns +
                                            ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement updateChat(
        *m_db, "UPDATE chats SET id = ?, type = ?, name = ?, avatar_path = ?, last_message = ?, "
               "last_message_time = ?, unread_count = ?, is_pinned = ?, is_muted = ?, "
               "is_online = ?, member_count = ?, subscriber_count = ?, peer_public_key = ?, "
               "peer_trust_level = ?, pending_peer_key = ?, protection = ? WHERE position = ?");
    SQLite::Statement deleteChat(*m_db, "DELETE FROM chats WHERE position = ?");

    QHash<QString, QList<int>> oldByKey;
    for (int i = 0; i < m_chats.chats.size(); ++i) {
        oldByKey[m_chats.chats[i].id()].append(i);
    }
    // match[i] is the old index kept by new chat i, or -1; kept[j] tells whether old chat j is
    // still present.
    std::vector<int> match(size_t(chats.size()), -1);
    std::vector<bool> kept(size_t(m_chats.chats.size()), false);
    QHash<QString, int> turns;
    for (int i = 0; i < chats.size(); ++i) {
        const int turn = turns[chats[i].id()]++;
        const auto it = oldByKey.constFind(chats[i].id());
        if (it != oldByKey.cend() && turn < it->size()) {
            match[size_t(i)] = (*it)[turn];
            kept[size_t((*it)[turn])] = true;
        }
    }
    // The rows can stay where they are when the kept chats are in their
    // old order with no new chat between them: new ones lead or trail.
    const auto firstKept = std::find_if(match.begin(), match.end(), [](int m) { return m >= 0; });
    const auto lastKept = std::find_if(match.rbegin(), match.rend(), [](int m) { return m >= 0; });
    bool inPlace = true;
    // When no chat is kept, every new chat counts as leading.
    size_t leading = match.size();
    if (firstKept != match.end()) {
        leading = size_t(firstKept - match.begin());
        const auto end = lastKept.base();
        int previous = -1;
        for (auto it = firstKept; it != end; ++it) {
            if (*it <= previous) {
                inPlace = false;
                break;
            }
            previous = *it;
        }
    }
    nextChats.chats = chats;
    nextChats.positions.assign(size_t(chats.size()), 0);
    if (inPlace) {
        for (size_t i = 0; i < kept.size(); ++i) {
            if (!kept[i]) {
                deleteChat.bind(1, static_cast<int64_t>(m_chats.positions[i]));
                run(deleteChat);
                ++written.deleted;
            }
        }
        // Leading chats take the positions just below the old minimum in order: with two leading
        // and minimum 5, they get 3 and 4. With no old rows (minimum 0) and three new chats, they
        // get -3, -2 and -1.
        qint64 before = m_chats.minPosition - qint64(leading);
        qint64 after = m_chats.maxPosition;
        for (size_t i = 0; i < match.size(); ++i) {
            const Chat &chat = chats[qsizetype(i)];
            if (match[i] >= 0) {
                const qint64 position = m_chats.positions[size_t(match[i])];
                nextChats.positions[i] = position;
                if (!sameChat(m_chats.chats[match[i]], chat)) {
                    bindChat(updateChat, 1, chat, key);
                    // The position goes after the sixteen chat columns.
                    updateChat.bind(17, static_cast<int64_t>(position));
                    run(updateChat);
                    ++written.updated;
                }
                continue;
            }
            const qint64 position = i < leading ? before++ : ++after;
            nextChats.positions[i] = position;
            insertChat.bind(1, static_cast<int64_t>(position));
            bindChat(insertChat, 2, chat, key);
            run(insertChat);
            ++written.inserted;
        }
        // leading is never negative, so this is the old minimum less the leading count.
        nextChats.minPosition = std::min(m_chats.minPosition, m_chats.minPosition - qint64(leading));
        nextChats.maxPosition = after;
    } else {
        // Reordered: the list's rows are written afresh after every row.
        for (const qint64 position : m_chats.positions) {
            deleteChat.bind(1, static_cast<int64_t>(position));
            run(deleteChat);
            ++written.deleted;
        }
        qint64 after = m_chats.maxPosition;
        for (qsizetype i = 0; i < chats.size(); ++i) {
            nextChats.positions[size_t(i)] = ++after;
            insertChat.bind(1, static_cast<int64_t>(after));
            bindChat(insertChat, 2, chats[i], key);
            run(insertChat);
            ++written.inserted;
        }
        nextChats.maxPosition = after;
    }
    return nextChats;
}

// Pairs messages by place: saved[i] is compared with now[i] and keeps its sequence. Appending one
// message to five gives five comparisons and one insert; dropping the first of five makes four
// updates and one delete, since every later message moves up a place.
HistoryDatabase::SavedList HistoryDatabase::writeList(const QString &id, const MessageList &now,
                                                      const SavedList &saved, const StorageKey &key,
                                                      ListStatements &sql, Written &written)
{
    const std::string listKey = id.toStdString();
    SavedList next;
    next.messages = now;
    next.nextSeq = saved.nextSeq;
    // An empty list deletes all of the list's rows, including those below pageStart that were
    // never read. nextSeq is kept, so messages added later get sequences not used before.
    if (now.isEmpty()) {
        sql.deleteList.bind(1, listKey);
        written.deleted += sql.deleteList.exec();
        sql.deleteList.reset();
        sql.deleteList.clearBindings();
        return next;
    }
    // Rows below the page read at the start are not in memory yet: they stay
    // for readOlder().
    next.pageStart = saved.pageStart;
    const qsizetype common = std::min(now.size(), saved.messages.size());
    next.seqs.reserve(size_t(now.size()));
    for (qsizetype i = 0; i < common; ++i) {
        const qint64 seq = saved.seqs[size_t(i)];
        next.seqs.push_back(seq);
        const Message &before = saved.messages[i];
        const Message &after = now[i];
        if (sameMessage(before, after)) {
            continue;
        }
        // Only the status and the two times are rewritten; the sealed text and payload stay as
        // they are.
        if (onlyReceiptDiffers(before, after)) {
            bindText(sql.updateReceipt, 1, enumName(after.status()));
            bindOptionalTime(sql.updateReceipt, 2, after.deliveredAt());
            bindOptionalTime(sql.updateReceipt, 3, after.readAt());
            sql.updateReceipt.bind(4, listKey);
            sql.updateReceipt.bind(5, static_cast<int64_t>(seq));
            run(sql.updateReceipt);
        } else {
            bindMessage(sql.updateMessage, 1, listKey, id, after, key);
            // The list key and sequence follow the sixteen columns.
            sql.updateMessage.bind(kMessageColumnCount + 1, listKey);
            sql.updateMessage.bind(kMessageColumnCount + 2, static_cast<int64_t>(seq));
            run(sql.updateMessage);
        }
        ++written.updated;
    }
    // Saved messages past the new length are deleted by their sequences.
    for (qsizetype i = common; i < saved.messages.size(); ++i) {
        sql.deleteMessage.bind(1, listKey);
        sql.deleteMessage.bind(2, static_cast<int64_t>(saved.seqs[size_t(i)]));
        run(sql.deleteMessage);
        ++written.deleted;
    }
    for (qsizetype i = common; i < now.size(); ++i) {
        // New messages take sequences from nextSeq, which only grows, so a deleted sequence is
        // never reused.
        const qint64 seq = next.nextSeq++;
        next.seqs.push_back(seq);
        sql.insertMessage.bind(1, listKey);
        sql.insertMessage.bind(2, static_cast<int64_t>(seq));
        bindMessage(sql.insertMessage, 3, listKey, id, now[i], key);
        run(sql.insertMessage);
        ++written.inserted;
    }
    return next;
}

// Visits every list either remembered or given. A list that is remembered but absent from
// `messages` comes through value() as empty, so all its rows are deleted. A list given empty and
// never remembered is skipped and stays out of the result.
std::map<QString, HistoryDatabase::SavedList>
HistoryDatabase::writeMessages(const MessageMap &messages, const StorageKey &key, Written &written)
{
    // Messages: a list keeps its rows by place; what was appended is
    // inserted, what changed in place updated, what is gone deleted.
    std::map<QString, SavedList> nextLists;
    {
        // Prepared once per save and shared by every list; the block ends before the return, so
        // the statements are finalised while the caller's transaction is still open.
        ListStatements sql{
            SQLite::Statement(*m_db, insertMessageSql()),
            SQLite::Statement(*m_db,
                              "UPDATE messages SET id = ?, record_chat_id = ?, sender_id = ?, text = ?, "
                              "type = ?, image_path = ?, timestamp = ?, status = ?, is_outgoing = ?, "
                              "encrypted_payload = ?, delivered_at = ?, read_at = ?, sealing = ?, "
                              "recipients = ?, tries = ?, waited = ? WHERE chat_id = ? AND seq = ?"),
            SQLite::Statement(*m_db, "UPDATE messages SET status = ?, delivered_at = ?, read_at = ? "
                                     "WHERE chat_id = ? AND seq = ?"),
            SQLite::Statement(*m_db, "DELETE FROM messages WHERE chat_id = ? AND seq = ?"),
            SQLite::Statement(*m_db, "DELETE FROM messages WHERE chat_id = ?"),
        };

        QSet<QString> keys;
        for (const auto &[id, saved] : m_lists) {
            keys.insert(id);
        }
        for (auto it = messages.cbegin(); it != messages.cend(); ++it) {
            keys.insert(it.key());
        }
        for (const QString &id : keys) {
            const MessageList now = messages.value(id);
            const auto savedIt = m_lists.find(id);
            static const SavedList kNone;
            // A static empty list stands in for a list never saved, so writeList inserts all of
            // it.
            const SavedList &saved = savedIt != m_lists.end() ? savedIt->second : kNone;
            // Shared data with the remembered list means unchanged; the remembered state is
            // carried over as it is.
            if (now.isSharedWith(saved.messages) || (now.isEmpty() && saved.messages.isEmpty())) {
                if (savedIt != m_lists.end()) {
                    nextLists.emplace(id, saved);
                }
                continue;
            }
            nextLists.emplace(id, writeList(id, now, saved, key, sql, written));
        }
    }
    return nextLists;
}

// Compares the given state with what is remembered and writes the differences in one IMMEDIATE
// transaction. The remembered state is updated only after the save has either committed or been
// kept pending; a throw leaves the old memory, which matches the rolled-back tables.
HistoryDatabase::Written HistoryDatabase::save(const QList<Chat> &chats, const MessageMap &messages,
                                               const StorageKey &key,
                                               const std::optional<StoredSessions> &sessions)
{
    Written written;
    const bool pending = m_pending && !m_pending->records().empty();
    // Optional so that it can be destroyed early; a SQLiteCpp Transaction that is not committed
    // rolls back when destroyed.
    auto transaction =
        std::make_optional<SQLite::Transaction>(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    // The statements see the rows as the pending saves left them.
    if (pending) {
        // Applied inside this transaction, so the differences are written over the rows the
        // pending saves produced. The recorder starts afterwards and so captures only this save's
        // changes.
        applyPending();
    }
    // What this save changes is recorded when it may be kept pending.
    std::optional<PatchRecorder> recorder;
    if (m_pending && m_pending->isUsable()) {
        recorder.emplace(m_db->getHandle());
    }
    SavedChats nextChats = writeChats(chats, key, written);
    std::map<QString, SavedList> nextLists = writeMessages(messages, key, written);
    // No sessions given leaves the sessions table and m_sessions untouched; the same shared data
    // skips the comparison.
    if (sessions && !sessions->isSharedWith(m_sessions)) {
        writeSessions(*m_db, m_sessions, *sessions, key, written);
    }
    QByteArray patchset;
    if (recorder) {
        patchset = recorder->patchset();
        recorder.reset();
    }
    // A deleted row is written at once, so that its text leaves the disk with it.
    if (m_pending && m_pending->isUsable() && written.deleted == 0 && !patchset.isEmpty() &&
        patchset.size() <= kLargestPendingSave && m_pending->records().size() < kMostPendingSaves &&
        m_pending->size() + patchset.size() <= kMostPendingBytes) {
        // The rollback also undoes the pending saves applied above; they stay in the pending file,
        // and the next save or writePending() applies them again.
        transaction.reset(); // rolled back: the rows wait in the pending saves
        if (!m_pending->append(patchset)) {
            throw SQLite::Exception("cannot write the chat history: " + m_pending->lastError().toStdString());
        }
    } else {
        // The generation is written in the same transaction as the rows it produced, so the file's
        // "pending_written" changes only when those rows are committed.
        if (pending) {
            markPendingWritten();
        }
        transaction->commit();
        if (pending) {
            // After the commit, pending saving starts over, empty, under the next generation.
            m_pending->restart(m_pending->generation() + 1);
        }
    }
    // Kept for the next save's comparison, whether the rows were committed or are pending.
    m_chats = std::move(nextChats);
    m_lists = std::move(nextLists);
    if (sessions) {
        m_sessions = *sessions;
    }
    return written;
}

// Deletes, across all lists, the messages with a timestamp before the cutoff; a message stamped
// exactly at the cutoff stays. The count comes from SQLite and includes rows below pageStart that
// were never read.
int HistoryDatabase::deleteBefore(qint64 cutoffMillis)
{
    writePending();
    SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement remove(*m_db, "DELETE FROM messages WHERE timestamp < ?");
    remove.bind(1, static_cast<int64_t>(cutoffMillis));
    const int deleted = remove.exec();
    transaction.commit();
    // What was last read or written loses the same messages, so the next
    // save finds the rest where it left them.
    for (auto &[id, saved] : m_lists) {
        MessageList messages;
        std::vector<qint64> seqs;
        for (qsizetype i = 0; i < saved.messages.size(); ++i) {
            if (saved.messages[i].timestamp().toMSecsSinceEpoch() >= cutoffMillis) {
                messages.append(saved.messages[i]);
                seqs.push_back(saved.seqs[size_t(i)]);
            }
        }
        // A list that lost nothing keeps its shared data, so save()'s isSharedWith shortcut still
        // finds it unchanged.
        if (messages.size() != saved.messages.size()) {
            saved.messages = std::move(messages);
            saved.seqs = std::move(seqs);
        }
    }
    return deleted;
}

// The TRUNCATE checkpoint copies the log into the database and cuts the log file to zero bytes.
void HistoryDatabase::truncateLog()
{
    writePending();
    m_db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Deletes every chat, message and session, but keeps meta, so the schema number and the "migrated"
// and "sessions_moved" flags stay.
void HistoryDatabase::clear()
{
    writePending();
    {
        SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
        m_db->exec("DELETE FROM chats");
        m_db->exec("DELETE FROM messages");
        m_db->exec("DELETE FROM sessions");
        transaction.commit();
    }
    // VACUUM cannot run inside a transaction, so it comes after the commit; it rebuilds the file
    // without the freed pages, and the checkpoint then empties the log VACUUM filled.
    m_db->exec("VACUUM");
    m_db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // Memory is reset as well, so the next save inserts everything and deletes nothing.
    m_chats = {};
    m_lists.clear();
    m_sessions.clear();
}

// Applies every pending save and marks its generation in one transaction. Only after the commit
// does pending saving start over; on a throw the records stay where they are and are tried again
// by the next call.
void HistoryDatabase::writePending()
{
    if (!m_pending || m_pending->records().empty()) {
        return;
    }
    {
        SQLite::Transaction transaction(*m_db, SQLite::TransactionBehavior::IMMEDIATE);
        applyPending();
        markPendingWritten();
        transaction.commit();
    }
    m_pending->restart(m_pending->generation() + 1);
}

// Applied in the order they were recorded, since each patchset was made against the rows the
// earlier ones left.
void HistoryDatabase::applyPending()
{
    for (const QByteArray &save : m_pending->records()) {
        applyPatchset(m_db->getHandle(), save);
    }
}

// Must run inside the caller's transaction, so the mark commits or rolls back with the rows the
// patchsets produced.
void HistoryDatabase::markPendingWritten()
{
    SQLite::Statement mark(*m_db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('pending_written', ?)");
    mark.bind(1, static_cast<int64_t>(m_pending->generation()));
    run(mark);
}

// 0 when no pending save store was opened.
int HistoryDatabase::pendingSaves() const
{
    return m_pending ? int(m_pending->records().size()) : 0;
}

} // namespace corvane::history
