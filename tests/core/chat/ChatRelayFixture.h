#pragma once

#include "ChatTestSupport.h"
#include "network/RelayProcess.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace corvane::testing {

// Clients of the chat store talking through the real relay binary, started
// on a free loopback port for each test; each client in its own profile.
class ChatRelayFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(test::RelayProcess::available());
        ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
    }

    // A client online with a fresh identity; without a signing key it puts
    // up no pre-key bundle (a contact of an older version).
    std::unique_ptr<ChatClient> makeClient(QTemporaryDir &dir, bool withSigningKey = true)
    {
        auto client = std::make_unique<ChatClient>(dir.path(), Identity::generate(withSigningKey), relay.address());
        client->online();
        return client;
    }

    // `from` adds `to` as a contact by key; gives the chat id.
    static QString addContact(ChatClient &from, const ChatClient &to)
    {
        return from.chat().addChat(QStringLiteral("peer"), to.identity.x25519Public);
    }

    test::RelayProcess relay;
    QTemporaryDir dirA;
    QTemporaryDir dirB;
    QTemporaryDir dirC;
};

} // namespace corvane::testing
