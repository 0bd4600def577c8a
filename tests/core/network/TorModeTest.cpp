// Tor mode through the real relay: a SOCKS5 proxy of the test's own records
// every CONNECT, and the relay's name resolves only inside that proxy, so a
// connection that bypassed it could not reach the relay at all.
#include "RelayFixture.h"
#include "Socks5Server.h"
#include "TestSupport.h"

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"
#include "network/RelayError.h"
#include "network/UpdateService.h"
#include "protocol/Hex.h"
#include "session/TorNetworkRoute.h"
#include "session/TorRouting.h"
#include "storage/PreferencesStore.h"
#include "storage/Profile.h"
#include "stores/SettingsNotifier.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

namespace corvane {
namespace {

using test::waitUntil;

const QString kRelayName = QStringLiteral("relay.corvane-test.invalid");

using User = test::RelayUser;

class TorMode : public test::RelayFixture {
protected:
    void SetUp() override
    {
        RelayFixture::SetUp();
        if (!ready()) {
            return;
        }
        proxy.names.insert(kRelayName, relay.port());
        ASSERT_TRUE(proxy.start());
    }

    RelayAddress byName() const { return RelayAddress{kRelayName, relay.port()}; }
    TorProxy torProxy() const { return TorProxy{QStringLiteral("127.0.0.1"), proxy.port()}; }

    // Every CONNECT the proxy saw named the relay by its name, unresolved.
    void expectOnlyByName() const
    {
        for (const test::Socks5Server::Connect &each : proxy.connects()) {
            EXPECT_TRUE(each.byName) << each.host.toStdString();
            EXPECT_EQ(each.host, kRelayName);
            EXPECT_EQ(each.port, relay.port());
        }
    }

    static protocol::WireTextMessage wireTo(const User &to, const User &from, const char *id)
    {
        protocol::WireTextMessage wire;
        wire.id = id;
        wire.to = to.id.toStdString();
        wire.fromSealedCert = protocol::textToBytes(from.x25519().toStdString());
        wire.ciphertext = {1, 2};
        wire.messageNumber = 1;
        return wire;
    }

    static bool receivedId(const QSignalSpy &frames, const char *id)
    {
        for (const auto &args : frames) {
            if (args.at(0).value<protocol::Json>().value("id", "") == id) {
                return true;
            }
        }
        return false;
    }

    // Why the send was refused as the proxy being out of reach (empty when
    // it went, another text for another failure).
    static QCoro::Task<QString> sendRefusal(RelayClient &client, protocol::WireTextMessage wire)
    {
        try {
            co_await client.sendWireMessage(std::move(wire));
        } catch (const TorProxyUnreachable &e) {
            co_return QString::fromUtf8(e.what());
        } catch (const std::exception &e) {
            co_return QStringLiteral("another failure: ") + QString::fromUtf8(e.what());
        }
        co_return QString();
    }

    // The settings of a profile of their own, once read.
    struct StoredSettings {
        QTemporaryDir dir;
        PreferencesStore prefs{Profile::inDirectory(dir.path())};
        SettingsNotifier settings{prefs};
    };
    static std::unique_ptr<StoredSettings> readSettings()
    {
        auto stored = std::make_unique<StoredSettings>();
        waitUntil([&] { return stored->settings.isLoaded(); });
        return stored;
    }

    test::Socks5Server proxy;
};

TEST_F(TorMode, EveryRequestAndTheWebSocketGoThroughTheProxyWithTheNameUnresolved)
{
    auto tor = makeClient(alice, byName(), torProxy());
    auto direct = makeClient(bob, relay.address(), std::nullopt);

    const IdentityBinding bound = QCoro::waitFor(tor->bindIdentity(alice.id, alice.x25519(), alice.ed25519()));
    EXPECT_TRUE(bound.bound) << bound.error.toStdString();
    QCoro::waitFor(direct->registerWithIdentity(bob.id, bob.x25519(), bob.ed25519()));
    EXPECT_TRUE(QCoro::waitFor(tor->fetchIdentity(bob.id)).has_value());

    QSignalSpy torFrames(tor.get(), &RelayClient::messages);
    QSignalSpy directFrames(direct.get(), &RelayClient::messages);
    QCoro::waitFor(tor->connect(alice.id));
    QCoro::waitFor(direct->connect(bob.id));
    ASSERT_TRUE(tor->isConnected());
    ASSERT_TRUE(direct->isConnected());

    // Both ways: the Tor client's send, and a frame pushed down its socket.
    ASSERT_TRUE(test::completes(tor->sendWireMessage(wireTo(bob, alice, "through-tor"))));
    ASSERT_TRUE(test::completes(direct->sendWireMessage(wireTo(alice, bob, "to-tor"))));
    EXPECT_TRUE(waitUntil([&] { return receivedId(directFrames, "through-tor"); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return receivedId(torFrames, "to-tor"); }, 10000));

    // HTTP requests and the WebSocket upgrade: at least two tunnels, all by name.
    EXPECT_GE(proxy.connects().size(), 2);
    expectOnlyByName();
    EXPECT_TRUE(tor->connectionProblem().isEmpty());
}

TEST_F(TorMode, FailsClosedWhileTheProxyIsDownAndRetriesThroughItOnly)
{
    // A relay address anyone could reach directly: a direct attempt shows here.
    test::ConnectionCounter directSentinel;
    ASSERT_TRUE(directSentinel.start());
    proxy.stop();
    const QString unreachable = QStringLiteral("Tor proxy unreachable at 127.0.0.1:") + QString::number(proxy.port());

    auto sentinelClient =
        makeClient(alice, RelayAddress{QStringLiteral("127.0.0.1"), directSentinel.port()}, torProxy());
    QCoro::waitFor(sentinelClient->connect(alice.id));
    EXPECT_FALSE(sentinelClient->isConnected());
    EXPECT_EQ(sentinelClient->connectionProblem(), unreachable);
    EXPECT_EQ(QCoro::waitFor(sendRefusal(*sentinelClient, wireTo(bob, alice, "never-sent"))), unreachable);
    test::LogCapture logs;
    EXPECT_TRUE(waitUntil([&] { return logs.count(QStringLiteral("Reconnecting...")) >= 2; }, 10000));
    sentinelClient->disconnect();
    EXPECT_EQ(directSentinel.count(), 0);

    // The relay by the name only the proxy knows: nothing before the proxy
    // is back, then the retries get through it by themselves.
    QCoro::waitFor(makeClient(alice, relay.address(), std::nullopt)
                       ->registerWithIdentity(alice.id, alice.x25519(), alice.ed25519()));
    auto tor = makeClient(alice, byName(), torProxy());
    QSignalSpy problems(tor.get(), &RelayClient::connectionProblemChanged);
    QCoro::waitFor(tor->connect(alice.id));
    EXPECT_EQ(tor->connectionProblem(), unreachable);
    EXPECT_GE(problems.count(), 1);
    ASSERT_TRUE(proxy.start());
    EXPECT_TRUE(waitUntil([&] { return tor->isConnected(); }, 15000)) << logs.lines().join('\n').toStdString();
    EXPECT_TRUE(tor->connectionProblem().isEmpty());
    EXPECT_FALSE(proxy.connects().isEmpty());
    expectOnlyByName();
}

TEST_F(TorMode, SwitchingTheSettingReconnectsAtOnceTheOtherWay)
{
    const std::unique_ptr<StoredSettings> stored = readSettings();
    ASSERT_TRUE(stored->settings.isLoaded());
    SettingsNotifier &settings = stored->settings;
    // The relay by its loopback address: reachable both ways.
    auto client = makeClient(alice, relay.address(), std::nullopt);
    TorRouting routing(settings, *client);
    QCoro::waitFor(client->registerWithIdentity(alice.id, alice.x25519(), alice.ed25519()));
    QCoro::waitFor(client->connect(alice.id));
    ASSERT_TRUE(client->isConnected());
    EXPECT_TRUE(proxy.connects().isEmpty());

    QSignalSpy states(client.get(), &RelayClient::connectionState);
    settings.setTorProxy(torProxy().toString());
    settings.setTorEnabled(true);
    ASSERT_TRUE(client->torProxy().has_value());
    // The old socket goes and a new one opens through the proxy.
    EXPECT_TRUE(waitUntil([&] { return !proxy.connects().isEmpty() && client->isConnected(); }, 10000));
    const qsizetype throughProxy = proxy.connects().size();

    settings.setTorEnabled(false);
    EXPECT_FALSE(client->torProxy().has_value());
    EXPECT_TRUE(waitUntil([&] { return client->isConnected() && states.count() >= 4; }, 10000));
    EXPECT_TRUE(test::completes(client->sendWireMessage(wireTo(alice, alice, "direct-again"))));
    EXPECT_EQ(proxy.connects().size(), throughProxy);
}

TEST_F(TorMode, TheUpdateCheckFollowsTheSwitchAndFailsClosed)
{
    const std::unique_ptr<StoredSettings> stored = readSettings();
    ASSERT_TRUE(stored->settings.isLoaded());
    SettingsNotifier &settings = stored->settings;
    QNetworkAccessManager updates;
    TorNetworkRoute route(settings, updates);
    const auto check = [&](RelayAddress address) {
        return QCoro::waitFor(UpdateService(updates, std::move(address)).checkVersion()).has_value();
    };

    // Tor mode off: straight to the relay, the proxy sees nothing.
    EXPECT_TRUE(check(relay.address()));
    EXPECT_TRUE(proxy.connects().isEmpty());

    // On: through the proxy, which alone knows the relay's name.
    settings.setTorProxy(torProxy().toString());
    settings.setTorEnabled(true);
    EXPECT_TRUE(check(byName()));
    EXPECT_EQ(proxy.connects().size(), 1);
    expectOnlyByName();

    // The proxy gone: the check finds nothing, and nothing goes direct.
    test::ConnectionCounter directSentinel;
    ASSERT_TRUE(directSentinel.start());
    proxy.stop();
    EXPECT_FALSE(check(RelayAddress{QStringLiteral("127.0.0.1"), directSentinel.port()}));
    EXPECT_EQ(directSentinel.count(), 0);

    // Off again: straight to the relay once more.
    settings.setTorEnabled(false);
    EXPECT_TRUE(check(relay.address()));
    EXPECT_EQ(proxy.connects().size(), 1);
}

} // namespace
} // namespace corvane
