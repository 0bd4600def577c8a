#pragma once

// The real relay binary on a free loopback port, with two users of the real
// crypto library and relay clients signing as them.
#include "RelayProcess.h"

#include "crypto/CryptoFFI.h"
#include "network/RelayClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

namespace corvane::test {

struct RelayUser {
    CryptoMap keys;
    QString id;
    QString x25519() const { return keys.value(QStringLiteral("x25519_public")); }
    QString ed25519() const { return keys.value(QStringLiteral("ed25519_public")); }
};

// Skips when the build has no relay binary; prints the relay's log after a
// failure.
class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!RelayProcess::available()) {
            GTEST_SKIP() << "this build has no relay binary";
        }
        ASSERT_TRUE(crypto.isAvailable());
        ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
        alice = makeUser();
        bob = makeUser();
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::cerr << "relay log:\n" << relay.log().toStdString() << std::endl;
        }
    }

    // Whether SetUp got through (it skips without a relay binary).
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    RelayUser makeUser()
    {
        RelayUser user{crypto.generateIdentity(), {}};
        user.id = user.x25519().left(8);
        return user;
    }

    // A client of `user` for the relay at `address` (this relay's own when
    // none is given), reconnecting quickly.
    std::unique_ptr<RelayClient> makeClient(const RelayUser &user, std::optional<RelayAddress> address = std::nullopt,
                                            std::optional<TorProxy> torProxy = std::nullopt)
    {
        RelayClientOptions options;
        options.relay = address.value_or(relay.address());
        options.reconnectDelay = std::chrono::milliseconds(200);
        options.signer = makeRequestSigner(crypto, user.id, user.keys.value(QStringLiteral("ed25519_secret")));
        options.torProxy = std::move(torProxy);
        return std::make_unique<RelayClient>(options);
    }

    CryptoFFI crypto{QStringList{QStringLiteral(CORVANE_TEST_CRYPTO_LIBRARY)}};
    RelayProcess relay;
    RelayUser alice;
    RelayUser bob;
};

} // namespace corvane::test
