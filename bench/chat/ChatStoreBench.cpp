// Figures for the chat store with a large history: cold load, the interface
// thread's work per received message, a burst of ratchet messages, memory.
//
//   bench_chat_store [messages ...]     (default: 10000 100000, over 100 chats)

#include "crypto/CryptoFFI.h"
#include "logging/Log.h"
#include "protocol/Hex.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"
#include "stores/chat/ChatNotifier.h"
#include "stores/chat/ChatStorageCodec.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace corvane;

namespace {

constexpr int kChats = 100;
constexpr int kBurst = 1000;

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
        const int perChat = total / kChats;
        list.reserve(perChat);
        for (int m = 0; m < perChat; ++m) {
            const bool out = m % 2 == 0;
            list.append(Message({.id = QString::number(start + c * 1000000 + m) + QStringLiteral("a1b2c3d4e5f6"),
                                 .chatId = id,
                                 .senderId = out ? QStringLiteral("me000000") : key,
                                 .text = QStringLiteral("Message %1 of a long conversation, with some words in it.")
                                             .arg(m),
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
    const Profile profile = Profile::inDirectory(dir.path());
    const Keys me = newKeys();
    const Keys peer = newKeys();

    // A Double Ratchet session with `peer`, made the way X3DH makes one.
    const CryptoMap signedPreKey = crypto().generateKeypair();
    const CryptoMap agreed = crypto().x3dhInitiate(peer.x25519Secret, peer.x25519Public, me.x25519Public,
                                                   signedPreKey.value("public_key"), std::nullopt);
    const QString responderSecret =
        crypto().x3dhRespond(me.x25519Secret, signedPreKey.value("secret_key"), std::nullopt, peer.x25519Public,
                             agreed.value("ephemeral_public"));
    QString peerState = crypto().ratchetInit(agreed.value("shared_secret"), true);
    const QString myState = crypto().ratchetInit(responderSecret, false);

    {
        PreferencesStore prefs(profile);
        writeHistory(prefs, total);
        SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        protocol::Json states = protocol::Json::object();
        states[peer.userId.toStdString()] = myState.toStdString();
        QCoro::waitFor(secure.write(QStringLiteral("cv_ratchet_states_1"), QString::fromStdString(states.dump())));
    }
    const double fileMb = double(QFileInfo(profile.preferencesPath()).size()) / 1e6;

    // The parts of a cold load, each on its own.
    double openMs = 0;
    double decodeMs = 0;
    double encodeMs = 0;
    {
        QElapsedTimer part;
        part.start();
        PreferencesStore prefs(profile);
        const QString text = prefs.getString(QStringLiteral("cv_messages_1")).value_or(QString());
        openMs = double(part.nsecsElapsed()) / 1e6;
        part.restart();
        const DecodedMessages decoded = decodeMessages(text);
        decodeMs = double(part.nsecsElapsed()) / 1e6;
        part.restart();
        const QString again = encodeMessages(decoded.messages);
        encodeMs = double(part.nsecsElapsed()) / 1e6;
    }

    malloc_trim(0);
    // Cold load: open the preferences and load chats and messages.
    QElapsedTimer timer;
    timer.start();
    auto prefs = std::make_unique<PreferencesStore>(profile);
    SecureStorage secure(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
    RelayClientOptions options;
    options.relay = RelayAddress{QStringLiteral("127.0.0.1"), 1};
    options.reconnectDelay = std::chrono::milliseconds(60000);
    ChatNotifier chat(crypto(), secure, *prefs, options);
    QSignalSpy loaded(&chat, &ChatNotifier::loaded);
    loaded.wait(60000);
    const double loadMs = double(timer.nsecsElapsed()) / 1e6;
    malloc_trim(0); // what the history holds, not what the loading left behind
    const double rssLoaded = residentMegabytes();

    chat.setAuth(std::nullopt, std::nullopt, me.x25519Public, me.x25519Secret, me.userId);
    QCoro::waitFor(chat.connectToRelay(me.userId, me.x25519Public));

    // The peer's messages, encrypted beforehand.
    std::vector<protocol::Json> frames;
    for (int i = 0; i < kBurst + 200; ++i) {
        const CryptoMap encrypted =
            crypto().ratchetEncrypt(peerState, QStringLiteral("Burst message %1, a typical length of text.").arg(i));
        peerState = encrypted.value("state");
        frames.push_back(ratchetFrame(peer.x25519Public, encrypted.value("message"), i + 1));
    }

    // One message at a time, the loop running in between (saves interleave):
    // the interface thread's time to file each message.
    std::vector<double> perMessage;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer one;
        one.start();
        Q_EMIT chat.relay().messages(frames[size_t(i)]);
        perMessage.push_back(double(one.nsecsElapsed()) / 1e6);
        QCoreApplication::processEvents();
        QTest::qWait(2);
    }
    QCoro::waitFor(chat.settle());

    // One save of the whole history: the interface thread hands the text to
    // the preferences store; a worker writes it to disk.
    double saveUiMs = 0;
    double saveDiskMs = 0;
    {
        const QString history = prefs->getString(QStringLiteral("cv_messages_1")).value_or(QString());
        const QString newer(history.constData(), history.size());
        QElapsedTimer saveTimer;
        saveTimer.start();
        prefs->setString(QStringLiteral("cv_messages_1"), newer);
        auto persisting = prefs->persist();
        saveUiMs = double(saveTimer.nsecsElapsed()) / 1e6;
        QCoro::waitFor(persisting);
        saveDiskMs = double(saveTimer.nsecsElapsed()) / 1e6;
    }

    // A burst: everything handed in at once, until it is all on disk.
    const qsizetype before = chat.state().messages.value(peer.userId).size();
    timer.restart();
    for (int i = 200; i < kBurst + 200; ++i) {
        Q_EMIT chat.relay().messages(frames[size_t(i)]);
    }
    const double handOverMs = double(timer.nsecsElapsed()) / 1e6;
    QCoro::waitFor(chat.settle());
    const double burstMs = double(timer.nsecsElapsed()) / 1e6;
    const qsizetype stored = chat.state().messages.value(peer.userId).size() - before;
    int readable = 0;
    for (const Message &m : chat.state().messages.value(peer.userId)) {
        readable += m.text() && m.text()->startsWith(QStringLiteral("Burst message")) ? 1 : 0;
    }
    malloc_trim(0);
    const double rssEnd = residentMegabytes();

    std::printf("history %d messages / %d chats (preferences file %.1f MB)\n", total, kChats, fileMb);
    std::printf("  cold load (open preferences + load chats and messages): %.0f ms   [target < 1000 ms at 100k]\n",
                loadMs);
    std::printf("    of which: open the preferences %.0f ms; decode the messages alone %.0f ms "
                "(encode them %.0f ms, on a worker at each save)\n",
                openMs, decodeMs, encodeMs);
    std::printf("  receive one ratchet message, interface thread: median %.3f ms, p99 %.3f ms   [target < 2 ms]\n",
                median(perMessage), percentile(perMessage, 0.99));
    std::printf("  one save of the history: %.1f ms on the interface thread, on disk after %.0f ms (worker)\n",
                saveUiMs, saveDiskMs);
    std::printf("  burst of %d ratchet messages: handed in %.0f ms, all stored and on disk %.0f ms   "
                "[target < 3000 ms]; stored %lld, decrypted %d\n",
                kBurst, handOverMs, burstMs, (long long)stored, readable - 200);
    std::printf("  resident memory: %.0f MB after load, %.0f MB at the end   [target < 300 MB at 100k]\n",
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
