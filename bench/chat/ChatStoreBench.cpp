// Figures for the chat store with a large history: moving an older history
// into rows, cold start to the chat list and to the whole history, the
// interface thread's work per received message and per save, bytes written
// per received message in a burst of ratchet messages, memory.
//
//   bench_chat_store [messages ...]     (default: 10000 100000, over 100 chats;
//                                        the first chat holds a tenth of them)
//
// With the command-line client built beside it, it also times
// `corvane-cli chats` and `corvane-cli messages` on the same profile: each
// should cost about the same with a small history as with a large one.

#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "protocol/Hex.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/history/ChatHistory.h"
#include "stores/chat/history/ChatStorageCodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace corvane;

namespace {

constexpr int kChats = 100;
constexpr int kBurst = 1000;
// Enough single messages that the log's checkpoints (every thousand pages)
// are part of the figure, not a matter of where the run starts.
constexpr int kSingles = 1000;

const CryptoFFI &crypto()
{
    static CryptoFFI instance({QStringLiteral(REAL_CRYPTO_PATH)});
    return instance;
}

double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return 0;
}

// Bytes this process had written to storage so far (/proc/self/io):
// write_bytes as the kernel sends them to the disk, wchar as handed to write().
struct WrittenBytes {
    double disk = 0;
    double calls = 0;
};

WrittenBytes writtenBytes()
{
    WrittenBytes written;
    QFile io(QStringLiteral("/proc/self/io"));
    io.open(QIODevice::ReadOnly);
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:")) {
            written.disk = line.mid(12).trimmed().toDouble();
        } else if (line.startsWith("wchar:")) {
            written.calls = line.mid(6).trimmed().toDouble();
        }
    }
    return written;
}

double filesMegabytes(const QString &dir)
{
    qint64 bytes = 0;
    for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files)) {
        bytes += file.size();
    }
    return double(bytes) / 1e6;
}

struct Keys {
    QString userId, x25519Public, x25519Secret;
};

Keys newKeys()
{
    const CryptoMap pair = crypto().generateKeypair();
    Keys k{{}, pair.value("public_key"), pair.value("secret_key")};
    k.userId = k.x25519Public.left(8);
    return k;
}

// The median wall time of `corvane-cli --profile DIR args...` over five runs,
// in milliseconds; -1 when the client is not built or fails.
double cliMedianMs(const QString &profileDir, const QStringList &args)
{
#ifdef CORVANE_CLI_BINARY
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        QProcess cli;
        QElapsedTimer timer;
        timer.start();
        cli.start(QStringLiteral(CORVANE_CLI_BINARY),
                  QStringList{QStringLiteral("--profile"), profileDir} + args);
        if (!cli.waitForFinished(120000) || cli.exitStatus() != QProcess::NormalExit || cli.exitCode() != 0) {
            std::fprintf(stderr, "corvane-cli %s failed: %s\n", qPrintable(args.join(u' ')),
                         cli.readAllStandardError().constData());
            return -1;
        }
        runs.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
#else
    Q_UNUSED(profileDir);
    Q_UNUSED(args);
    return -1;
#endif
}

// A history of `total` messages over kChats chats, half sent, half received.
void writeHistory(PreferencesStore &prefs, int total)
{
    QList<Chat> chats;
    MessageMap messages;
    const qint64 start = 1700000000000;
    for (int c = 0; c < kChats; ++c) {
        const QString key = newKeys().x25519Public;
        const QString id = key.left(8);
        chats.append(Chat({.id = id, .name = QStringLiteral("Contact %1").arg(c), .peerPublicKey = key}));
        MessageList list;
        const int perChat = c == 0 ? total / 10 : (total - total / 10) / (kChats - 1);
        list.reserve(perChat);
        for (int m = 0; m < perChat; ++m) {
            const bool out = m % 2 == 0;
            list.append(Message(
                {.id = QString::number(start + c * 1000000 + m) + QStringLiteral("a1b2c3d4e5f6"),
                 .chatId = id,
                 .senderId = out ? QStringLiteral("me000000") : key,
                 .text = QStringLiteral("Message %1 of a long conversation, with some words in it.").arg(m),
                 .timestamp = QDateTime::fromMSecsSinceEpoch(start + m * 1000),
                 .status = out ? MessageStatus::read : MessageStatus::delivered,
                 .isOutgoing = out}));
        }
        messages.insert(id, std::move(list));
    }
    prefs.setString(QStringLiteral("cv_chats_1"), encodeChats(chats));
    prefs.setString(QStringLiteral("cv_messages_1"), encodeMessages(messages));
    prefs.flush();
}

// This thread's processor time in milliseconds: the work it did, whatever
// else the machine was busy with.
double threadMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

protocol::Json ratchetFrame(const QString &senderKey, const QString &messageJson, int number)
{
    protocol::Json frame = protocol::Json::object();
    frame["type"] = "message";
    frame["id"] = protocol::Json::parse(messageJson.toStdString())["id"];
    frame["sender_pk"] = senderKey.toStdString();
    frame["ciphertext"] = protocol::toHex(messageJson.toStdString());
    frame["nonce"] = "";
    frame["message_number"] = number;
    frame["timestamp"] = QDateTime::currentMSecsSinceEpoch();
    return frame;
}

void run(int total)
{
    QTemporaryDir dir;
    // CORVANE_BENCH_KEEP=1 keeps the profile for a closer look (its path goes to stderr).
    if (qEnvironmentVariableIsSet("CORVANE_BENCH_KEEP")) {
        dir.setAutoRemove(false);
        std::fprintf(stderr, "profile kept at %s\n", qPrintable(dir.path()));
    }
    const Profile profile = Profile::inDirectory(dir.path());
    const Keys me = newKeys();
    const Keys peer = newKeys();

    // A Double Ratchet session with `peer`, made the way X3DH makes one.
    const CryptoMap signedPreKey = crypto().generateKeypair();
    const CryptoMap agreed = crypto().x3dhInitiate(peer.x25519Secret, peer.x25519Public, me.x25519Public,
                                                   signedPreKey.value("public_key"), std::nullopt);
    const QString responderSecret =
        crypto().x3dhRespond(me.x25519Secret, signedPreKey.value("secret_key"), std::nullopt,
                             peer.x25519Public, agreed.value("ephemeral_public"));
    QString peerState = crypto().ratchetInit(agreed.value("shared_secret"), true);
    const QString myState = crypto().ratchetInit(responderSecret, false);

    {
        PreferencesStore prefs(profile);
        writeHistory(prefs, total);
        SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        protocol::Json states = protocol::Json::object();
        states[peer.userId.toStdString()] = myState.toStdString();
        QCoro::waitFor(
            secure.write(QStringLiteral("cv_ratchet_states_1"), QString::fromStdString(states.dump())));
    }
    const double fileMb = double(QFileInfo(profile.preferencesPath()).size()) / 1e6;
    RelayClientOptions options;
    options.relay = RelayAddress{QStringLiteral("127.0.0.1"), 1};
    options.reconnectDelay = std::chrono::milliseconds(60000);

    // First start: the history moves from the preferences into rows.
    double migrateMs = 0;
    {
        QElapsedTimer part;
        part.start();
        PreferencesStore prefs(profile);
        SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        ChatNotifier chat(crypto(), secure, prefs, options);
        QSignalSpy loaded(&chat, &ChatNotifier::loaded);
        loaded.wait(600000);
        migrateMs = double(part.nsecsElapsed()) / 1e6;
        QCoro::waitFor(chat.settle());
    }
    const double historyMb = filesMegabytes(profile.dataDir());

    // What a script pays: the chat list, and one chat's messages, each in a
    // process of its own on this history.
    double cliChatsMs = -1;
    double cliMessagesMs = -1;
    qsizetype cliChatSize = 0;
    QString cliChat;
    {
        PreferencesStore prefs(profile);
        SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        ChatNotifier chat(crypto(), secure, prefs, options);
        QSignalSpy loaded(&chat, &ChatNotifier::loaded);
        loaded.wait(600000);
        if (chat.state().chats.size() > 1) {
            cliChat = chat.state().chats.at(1).id();
            cliChatSize = chat.state().messages.value(cliChat).size();
        }
    }
    if (!cliChat.isEmpty()) {
        cliChatsMs = cliMedianMs(dir.path(), {QStringLiteral("chats")});
        cliMessagesMs = cliMedianMs(dir.path(), {QStringLiteral("messages"), cliChat});
    }

    malloc_trim(0);
    // Cold start: open the stores and load the chats, each chat's newest
    // messages first, then the rest.
    QElapsedTimer timer;
    timer.start();
    auto prefs = std::make_unique<PreferencesStore>(profile);
    SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    ChatNotifier chat(crypto(), secure, *prefs, options);
    double listMs = 0;
    bool newestShown = false;
    // The largest chat is opened the moment the list shows.
    QString opened;
    double openedMs = 0;
    bool openedBeforeRest = false;
    const qsizetype largest = total / 10;
    QObject::connect(&chat, &ChatNotifier::changed, &chat, [&] {
        if (listMs == 0 && chat.state().chats.size() == kChats) {
            listMs = double(timer.nsecsElapsed()) / 1e6;
            newestShown =
                std::all_of(chat.state().chats.cbegin(), chat.state().chats.cend(),
                            [&](const Chat &c) { return !chat.state().messages.value(c.id()).isEmpty(); });
            opened = chat.state().chats.front().id();
            chat.setActiveConversation(opened);
        }
    });
    QObject::connect(&chat, &ChatNotifier::stateReset, &chat, [&] {
        if (openedMs == 0 && !opened.isEmpty() && chat.state().messages.value(opened).size() >= largest) {
            openedMs = double(timer.nsecsElapsed()) / 1e6 - listMs;
            openedBeforeRest = !chat.isLoaded();
        }
    });
    QSignalSpy loaded(&chat, &ChatNotifier::loaded);
    loaded.wait(60000);
    const double loadMs = double(timer.nsecsElapsed()) / 1e6;
    const QString bigChat = chat.state().chats.isEmpty() ? QString() : chat.state().chats.front().id();
    const qsizetype bigChatSize = chat.state().messages.value(bigChat).size();
    malloc_trim(0); // what the history holds, not what the loading left behind
    const double rssLoaded = residentMegabytes();

    // Opening the big chat once everything is loaded: its list is in memory.
    QElapsedTimer opening;
    opening.start();
    chat.setActiveConversation(bigChat);
    const qsizetype shown = chat.state().messages.value(bigChat).size();
    const double openMs = double(opening.nsecsElapsed()) / 1e6;
    chat.setActiveConversation(std::nullopt);

    chat.setAuth(std::nullopt, std::nullopt, me.x25519Public, me.x25519Secret, me.userId);
    QCoro::waitFor(chat.connectToRelay(me.userId, me.x25519Public));

    // The peer's messages, encrypted beforehand.
    std::vector<protocol::Json> frames;
    for (int i = 0; i < kBurst + kSingles; ++i) {
        const CryptoMap encrypted = crypto().ratchetEncrypt(
            peerState, QStringLiteral("Burst message %1, a typical length of text.").arg(i));
        peerState = encrypted.value("state");
        frames.push_back(ratchetFrame(peer.x25519Public, encrypted.value("message"), i + 1));
    }

    // One message at a time, each on the disk before the next comes (a save
    // each): the interface thread's time to file each message.
    std::vector<double> perMessage;
    const WrittenBytes singlesBefore = writtenBytes();
    for (int i = 0; i < kSingles; ++i) {
        const double start = threadMs();
        Q_EMIT chat.relay().messages(frames[size_t(i)]);
        perMessage.push_back(threadMs() - start);
        // On the disk before the next arrives: a save of its own.
        QCoro::waitFor(chat.settle());
    }
    QCoro::waitFor(chat.settle());
    const WrittenBytes singlesAfter = writtenBytes();

    // One save after one message changed: the interface thread hands the
    // snapshot over; the history's worker finds the change and writes it.
    double saveUiMs = 0;
    double saveDiskMs = 0;
    {
        MessageMap messages = chat.state().messages;
        MessageList &list = messages[bigChat];
        list.last() = list.last().copyWith(MessageStatus::read);
        QElapsedTimer saveTimer;
        saveTimer.start();
        const double start = threadMs();
        auto saving = chat.history().save(chat.state().chats, messages);
        saveUiMs = threadMs() - start;
        QCoro::waitFor(saving);
        saveDiskMs = double(saveTimer.nsecsElapsed()) / 1e6;
        // Put back as the store has it, so its next save starts from its state.
        QCoro::waitFor(chat.history().save(chat.state().chats, chat.state().messages));
    }

    // A burst: everything handed in at once, until it is all on disk.
    const qsizetype before = chat.state().messages.value(peer.userId).size();
    const WrittenBytes writtenBefore = writtenBytes();
    timer.restart();
    for (int i = kSingles; i < kBurst + kSingles; ++i) {
        Q_EMIT chat.relay().messages(frames[size_t(i)]);
    }
    const double handOverMs = double(timer.nsecsElapsed()) / 1e6;
    QCoro::waitFor(chat.settle());
    const double burstMs = double(timer.nsecsElapsed()) / 1e6;
    const WrittenBytes writtenAfter = writtenBytes();
    const qsizetype stored = chat.state().messages.value(peer.userId).size() - before;
    int readable = 0;
    for (const Message &m : chat.state().messages.value(peer.userId)) {
        readable += m.text() && m.text()->startsWith(QStringLiteral("Burst message")) ? 1 : 0;
    }
    malloc_trim(0);
    const double rssEnd = residentMegabytes();

    std::printf("history %d messages / %d chats (the first holds %lld; older layout %.1f MB, rows %.1f MB)\n",
                total, kChats, (long long)bigChatSize, fileMb, historyMb);
    std::printf("  first start, moving the older layout into rows: %.0f ms\n", migrateMs);
    if (cliChatsMs >= 0 && cliMessagesMs >= 0) {
        std::printf(
            "  corvane-cli chats: median %.0f ms; corvane-cli messages (a chat of %lld): median %.0f ms   "
            "[target: within twice the figures at 100 messages]\n",
            cliChatsMs, (long long)cliChatSize, cliMessagesMs);
    }
    std::printf(
        "  cold start to the chat list with every chat's newest messages: %.0f ms%s   [target < 250 ms]\n",
        listMs, newestShown ? "" : " (NOT every chat had its messages)");
    std::printf("  cold start to the whole history in memory: %.0f ms\n", loadMs);
    std::printf("  opening the %lld-message chat as the list shows: all of it %.0f ms later%s\n",
                (long long)largest, openedMs,
                openedBeforeRest ? ", before the rest of the history"
                                 : " (only with the rest of the history)");
    std::printf("  opening the %lld-message chat once loaded: %.3f ms, %lld messages shown\n",
                (long long)bigChatSize, openMs, (long long)shown);
    std::printf("  receive one ratchet message, interface thread (its CPU time): median %.3f ms, p99 %.3f ms "
                "  [target < 1 ms]\n",
                median(perMessage), percentile(perMessage, 0.99));
    std::printf(
        "  written per received message, one at a time (a save each): %.1f KiB to disk, %.1f KiB through "
        "write()   [target < 8 KiB]\n",
        (singlesAfter.disk - singlesBefore.disk) / 1024.0 / kSingles,
        (singlesAfter.calls - singlesBefore.calls) / 1024.0 / kSingles);
    std::printf(
        "  one save (one status changed): %.3f ms of interface-thread CPU, on disk after %.1f ms (worker)\n",
        saveUiMs, saveDiskMs);
    std::printf(
        "  burst of %d ratchet messages: handed in %.0f ms, all stored and on disk %.0f ms; stored %lld, "
        "decrypted %d\n",
        kBurst, handOverMs, burstMs, (long long)stored, readable - kSingles);
    std::printf(
        "  written per received message in the burst: %.1f KiB to disk (write_bytes), %.1f KiB through "
        "write() (wchar)   [target < 8 KiB]\n",
        (writtenAfter.disk - writtenBefore.disk) / 1024.0 / kBurst,
        (writtenAfter.calls - writtenBefore.calls) / 1024.0 / kBurst);
    std::printf("  resident memory: %.0f MB after load, %.0f MB at the end   [target < 200 MB at 100k]\n",
                rssLoaded, rssEnd);
    std::fflush(stdout);
    chat.disconnect();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    setLogSink([](const QString &) {});
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::atoi(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {10000, 100000};
    }
    for (int total : sizes) {
        run(total);
    }
    return 0;
}
