/*
 * Gives relay tests a relay process started over a temporary directory, plus helpers that post
 * signed text messages and acknowledgements to that relay's port. TwoUsersTest registers alice and
 * bob once the relay is up. A test that needs other flags calls startRelay again with them, and
 * the running relay is replaced.
 */
#pragma once

#include "launcher/RelayProcess.h"
#include "TestClient.h"
#include "protocol/WireMessage.h"

#include <gtest/gtest.h>

#include <memory>

namespace corvane::relay::test {

// A fresh relay in a temporary data directory for each test.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override { startRelay(); }

    void startRelay(std::vector<std::string> args = {})
    {
        // The previous RelayProcess is destroyed before the new one is built on the same
        // directory, not after the assignment.
        relay_.reset();
        relay_ = std::make_unique<RelayProcess>(dir_.path(), std::move(args));
    }
    unsigned short port() const { return relay_->port(); }

    // A ratchet-form message from `from` to `to`.
    static protocol::WireTextMessage textMessage(const TestUser &from, const TestUser &to, const std::string &id,
                                                 std::int64_t number = 0)
    {
        protocol::WireTextMessage m;
        m.id = id;
        m.to = to.userId;
        m.fromSealedCert = protocol::textToBytes(from.x25519);
        m.ciphertext = {0x7b, 0x7d};
        m.messageNumber = number;
        return m;
    }

    HttpResult sendText(const TestUser &from, const TestUser &to, const std::string &id)
    {
        // The message number stays at its default of 0, and the request is signed as the sender.
        return signedPost(port(), from, "/send", textMessage(from, to, id).toJson());
    }

    HttpResult sendAck(const TestUser &by, const std::string &messageId, const TestUser &sender,
                       const std::string &type = "delivered")
    {
        Json body = {{"message_id", messageId}, {"receipt_type", type}, {"sender_pk", sender.userId}};
        return signedPost(port(), by, "/ack", body);
    }

    TempDir dir_;
    std::unique_ptr<RelayProcess> relay_;
};

// A relay with two registered users, alice and bob.
class TwoUsersTest : public RelayTest {
protected:
    void SetUp() override
    {
        // The base SetUp must run first, because registering needs the port of the relay it
        // starts.
        RelayTest::SetUp();
        registerIdentity(port(), alice);
        registerIdentity(port(), bob);
    }

    TestUser alice = TestUser::make();
    TestUser bob = TestUser::make();
};

} // namespace corvane::relay::test
