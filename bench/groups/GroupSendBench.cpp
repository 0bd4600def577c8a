// Figures for a message to a large group: how many requests it leaves in,
// and the sender's CPU time for it (sealing once per member, through each
// pairwise session, and posting), through the real relay binary.
//
//   bench_group_send [members]     (default: 100)

#include "crypto/CryptoFFI.h"
#include "launcher/RelayProcess.h"
#include "logging/Log.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "storage/SecureStorage.h"
#include "storage/StorageKeyProvider.h"
#include "stores/chat/ChatNotifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <time.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace corvane;

namespace {

// One instance, built on first use, is shared by the sender and every member Client.
const CryptoFFI &crypto()
{
    static CryptoFFI instance({QStringLiteral(REAL_CRYPTO_PATH)});
    return instance;
}

// Only the CPU time of the calling thread, in milliseconds. For example, 2 s and 500000000 ns
// gives 2500.0. Work on other threads is not counted.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// One profile's stores, online with a fresh identity.
struct Client {
    // Deleted along with the Client. Members are destroyed in reverse order, so chat goes before
    // secure and prefs, whose objects it was given.
    QTemporaryDir dir;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<SecureStorage> secure;
    std::unique_ptr<ChatNotifier> chat;
    QString userId;
    QString x25519;

    explicit Client(unsigned short port)
    {
        const Profile profile = Profile::inDirectory(dir.path());
        prefs = std::make_unique<PreferencesStore>(profile);
        secure = std::make_unique<SecureStorage>(profile, std::make_unique<KeyFileKeyProvider>(profile.storageKeyPath()));
        RelayClientOptions options;
        options.relay = RelayAddress{QStringLiteral("127.0.0.1"), port};
        chat = std::make_unique<ChatNotifier>(crypto(), *secure, *prefs, options);
        const CryptoMap keys = crypto().generateIdentity();
        x25519 = keys.value(QStringLiteral("x25519_public"));
        // The user id is the first 8 characters of the X25519 public key string.
        userId = x25519.left(8);
        chat->setAuth(keys.value(QStringLiteral("ed25519_public")), keys.value(QStringLiteral("ed25519_secret")),
                      x25519, keys.value(QStringLiteral("x25519_secret")), userId);
        // Waits up to 30 s for loaded, and only when the notifier is not already loaded.
        if (!chat->isLoaded()) {
            QSignalSpy loaded(chat.get(), &ChatNotifier::loaded);
            loaded.wait(30000);
        }
        // Blocks until connectToRelay finishes, so each Client is connected once its constructor
        // returns.
        QCoro::waitFor(chat->connectToRelay(userId, x25519));
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is not a number, which makes a group of the sender alone.
    const int members = argc > 1 ? std::atoi(argv[1]) : 100;
    int batches = 0;
    int singleSends = 0;
    // Counts every log line that mentions a batch request or a single post, so the per-round
    // figures come from the sender's own logging. main resets both counters at the start of each
    // round.
    setLogSink([&](const QString &line) {
        if (line.contains(QLatin1String("Batch of "))) {
            ++batches;
        } else if (line.contains(QLatin1String("Sending WireMessage")) ||
                   line.contains(QLatin1String("Sending PreKeyMessage"))) {
            ++singleSends;
        }
    });

    relay::TempDir relayDir;
    // A relay that lets one user open sessions with every member at once.
    relay::RelayProcess relayProcess(relayDir.path(), {"--send-rate", "100000", "--send-burst", "100000",
                                                       "--bundle-fetch-rate", "100000", "--bundle-fetch-burst", "100000",
                                                       "--address-rate", "100000", "--address-burst", "100000",
                                                       "--registrations-per-minute", "100000",
                                                       "--registrations-per-address", "100000"});
    // Every Client, the sender included, connects to this port.
    const unsigned short port = relayProcess.port();

    Client sender(port);
    std::vector<std::unique_ptr<Client>> others;
    QList<protocol::GroupMember> group;
    for (int i = 0; i < members; ++i) {
        others.push_back(std::make_unique<Client>(port));
        // Away: what is sent to them waits at the relay.
        others.back()->chat->disconnect();
        // The sender opens a chat with each member, and memberFromChat turns it into the group
        // entry.
        const QString chatId = sender.chat->addChat(QStringLiteral("m%1").arg(i), others.back()->x25519);
        group.append(QCoro::waitFor(sender.chat->groups().memberFromChat(chatId)));
    }
    QElapsedTimer created;
    created.start();
    // Creation is timed on its own. Sessions are opened here, so the send rounds below should not
    // include opening them.
    const ChatGroups::Outcome outcome =
        QCoro::waitFor(sender.chat->groups().create(QStringLiteral("Bench"), group, QStringLiteral("Sender")));
    std::printf("group of %d members created (every session opened) in %.0f ms; %lld unreached\n", members + 1,
                double(created.elapsed()), static_cast<long long>(outcome.unreached.size()));

    for (int round = 0; round < 3; ++round) {
        batches = 0;
        singleSends = 0;
        // Measured on the main thread only, which is the sender's CPU for this one send.
        const double before = threadCpuMs();
        QElapsedTimer wall;
        wall.start();
        const SendResult result = QCoro::waitFor(
            sender.chat->outgoing().send(outcome.groupId, QStringLiteral("a message to everyone, round %1").arg(round)));
        const double cpu = threadCpuMs() - before;
        std::printf("message %d: %d batch request(s), %d single post(s), sender CPU %.1f ms, wall %.0f ms, %s\n",
                    round + 1, batches, singleSends, cpu, double(wall.elapsed()),
                    result.failure ? qPrintable(*result.failure) : "every member's frame stored");
    }
    // Waits for the sender's outstanding work before the process exits.
    QCoro::waitFor(sender.chat->settle());
    return 0;
}
