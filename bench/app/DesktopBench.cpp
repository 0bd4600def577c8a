// bench_desktop: the desktop client's start-up and scrolling, in a real window
// (run under xvfb-run). Prints figures:
//   - start to the first frame of the chat list, with 10,000 and 100,000 stored messages;
//   - opening a conversation of 10,000 messages (to its first frame);
//   - frame intervals while scrolling that conversation to the top;
//   - resident memory after opening it;
//   - time the interface thread spends on one received message.

#include "AppRoot.h"
#include "ChatsBridge.h"
#include "crypto/CryptoFFI.h"
#include "session/ClientSession.h"
#include "storage/StorageKeyProvider.h"
#include "stores/chat/history/ChatHistory.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

Q_IMPORT_QML_PLUGIN(CorvanePlugin)

using namespace corvane;

namespace {

const RelayAddress kNoRelay{QStringLiteral("127.0.0.1"), 1};
constexpr int kChats = 10;

const CryptoFFI &crypto()
{
    static CryptoFFI facade({QStringLiteral(REAL_CRYPTO_PATH)});
    return facade;
}

std::unique_ptr<ClientSession> session(const QString &dir)
{
    const Profile profile = Profile::inDirectory(dir);
    return std::make_unique<ClientSession>(profile, kNoRelay, crypto(),
                                           std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
}

// An account and `total` messages: one chat of 10,000 and the rest spread
// over the other chats.
QString prepare(const QString &dir, int total)
{
    auto s = session(dir);
    QCoro::waitFor(s->load());
    QCoro::waitFor(s->auth.registerAccount(QStringLiteral("Bench")));
    QList<Chat> chats;
    MessageMap messages;
    const qint64 start = 1700000000000;
    QString big;
    for (int c = 0; c < kChats; ++c) {
        const QString key = crypto().generateKeypair().value(QStringLiteral("public_key"));
        const QString id = key.left(8);
        chats.append(Chat({.id = id, .name = QStringLiteral("Contact %1").arg(c), .peerPublicKey = key}));
        const int count = c == 0 ? 10000 : (total - 10000) / (kChats - 1);
        MessageList list;
        list.reserve(count);
        for (int m = 0; m < count; ++m) {
            const bool out = m % 2 == 0;
            list.append(Message({.id = QStringLiteral("%1-%2").arg(c).arg(m),
                                 .chatId = id,
                                 .senderId = out ? QStringLiteral("me") : key,
                                 .text = QStringLiteral("Message %1 of a long conversation, with some words in it.").arg(m),
                                 .timestamp = QDateTime::fromMSecsSinceEpoch(start + m * 1000),
                                 .status = out ? MessageStatus::read : MessageStatus::read,
                                 .isOutgoing = out}));
        }
        messages.insert(id, std::move(list));
        if (c == 0) {
            big = id;
        }
    }
    // Written as the store keeps it, so the measured starts read the history
    // file the way every start after the first does (after the store's own
    // saves, which would otherwise write its empty list over it).
    QCoro::waitFor(s->chat.settle());
    if (!QCoro::waitFor(s->chat.history().save(chats, messages))) {
        std::fprintf(stderr, "bench_desktop: the history could not be written: %s\n",
                     qPrintable(s->chat.history().lastError()));
    }
    s->prefs.flush();
    return big;
}

bool waitFrame(QQuickWindow *window, int timeoutMs = 10000)
{
    // An event loop that ends on the swap: QTest::qWaitFor sleeps 10 ms
    // between its checks, which would be measured as frame time.
    QEventLoop loop;
    bool swapped = false;
    auto c = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
        swapped = true;
        loop.quit();
    }, Qt::QueuedConnection);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    window->update();
    // A frame that does not come in time is measured as the timeout.
    loop.exec();
    QObject::disconnect(c);
    return swapped;
}

// Like QTest::qWaitFor, checked every millisecond instead of after 10 ms sleeps.
template <typename Predicate>
bool waitUntil(Predicate done, int timeoutMs)
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (done()) {
        return true;
    }
    poll.start(1);
    loop.exec();
    return done();
}

long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return 0;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The chat list starts going online as it opens; the session must not end
// under that start (its steps would resume on a store that is gone).
void settle(AppRoot &root)
{
    QTest::qWait(1500);
    QCoro::waitFor(root.session().chat.settle());
}

void run(int total, bool full)
{
    QTemporaryDir dir;
    const QString bigChat = prepare(dir.path(), total);

    QElapsedTimer clock;
    clock.start();
    AppRoot root(session(dir.path()));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    root.setEngine(&engine);
    const double rootMs = double(clock.nsecsElapsed()) / 1e6;
    double authMs = 0;
    QObject::connect(&root.session().auth, &AuthNotifier::loaded, [&] { authMs = double(clock.nsecsElapsed()) / 1e6; });
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    const double loadedMs = double(clock.nsecsElapsed()) / 1e6;
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!waitUntil([&] { return root.chats()->chatList()->rowCount() == kChats; }, 30000)) {
        std::fprintf(stderr, "bench_desktop: the chat list did not fill in time\n");
    }
    const double filledMs = double(clock.nsecsElapsed()) / 1e6;
    waitFrame(window);
    std::printf("    (stores made %.1f ms, QML loaded %.1f ms, account read %.1f ms, chat list filled %.1f ms)\n", rootMs,
                loadedMs, authMs, filledMs);
    std::printf("%7d messages: start to first frame of the chat list  %7.1f ms\n", total, double(clock.nsecsElapsed()) / 1e6);
    if (!full) {
        settle(root);
        return;
    }

    clock.restart();
    QMetaObject::invokeMethod(window, "openConversation", Q_ARG(QVariant, bigChat));
    QQuickItem *list = nullptr;
    if (!waitUntil([&] { return (list != nullptr || (list = window->findChild<QQuickItem *>(QStringLiteral("messageList"))) != nullptr) &&
                                      list->property("count").toInt() == 10000; }, 10000)) {
        std::fprintf(stderr, "bench_desktop: the conversation did not fill in time\n");
        if (!list) {
            settle(root);
            return;
        }
    }
    waitFrame(window);
    std::printf("  open a conversation of 10,000 messages (to its first frame)  %7.1f ms\n",
                double(clock.nsecsElapsed()) / 1e6);
    QTest::qWait(500);
    std::printf("  resident memory after opening it  %ld MB\n", residentKb() / 1024);

    // Scroll towards the oldest message, one step per frame.
    std::vector<double> frames;
    QElapsedTimer frameClock;
    frameClock.start();
    auto c = QObject::connect(window, &QQuickWindow::frameSwapped, [&] {
        frames.push_back(double(frameClock.nsecsElapsed()) / 1e6);
        frameClock.restart();
    });
    const double step = 120;
    for (int i = 0; i < 600; ++i) {
        const double y = list->property("contentY").toDouble();
        list->setProperty("contentY", y - step);
        waitFrame(window, 1000);
    }
    QObject::disconnect(c);
    if (qEnvironmentVariableIsSet("BENCH_SLOW_FRAMES")) {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] > 16.0) {
                std::printf("    slow frame %zu: %.1f ms\n", i, frames[i]);
            }
        }
    }
    std::printf("  scrolling up 600 frames: median %.1f ms, p95 %.1f ms, max %.1f ms, frames over 16 ms: %ld\n",
                percentile(frames, 0.5), percentile(frames, 0.95), percentile(frames, 1.0),
                long(std::count_if(frames.begin(), frames.end(), [](double f) { return f > 16.0; })));

    // One received message while the conversation is open: the time the
    // interface thread spends from the frame's arrival to the model's update.
    std::vector<double> costs;
    const QString sender = root.session().chat.state().findChat(bigChat)->peerPublicKey().value();
    for (int i = 0; i < 50; ++i) {
        protocol::Json f = protocol::Json::object();
        f["type"] = "message";
        f["id"] = ("bench-" + std::to_string(i));
        f["sender_pk"] = sender.toStdString();
        f["ciphertext"] = "00";
        f["nonce"] = "00";
        QElapsedTimer one;
        one.start();
        Q_EMIT root.session().chat.relay().messages(f);
        costs.push_back(double(one.nsecsElapsed()) / 1e6);
        waitFrame(window, 1000);
    }
    std::printf("  one received message on the interface thread: median %.2f ms, max %.2f ms\n",
                percentile(costs, 0.5), percentile(costs, 1.0));
    settle(root);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-bench"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    // "--first-frame": only the cold start at 10,000 messages (for a profiler).
    const bool firstFrameOnly = argc > 1 && QByteArray(argv[1]) == "--first-frame";
    run(10000, false);
    if (firstFrameOnly) {
        return 0;
    }
    run(100000, false);
    run(10000, true);
    return 0;
}
