/*
 * Checks how each wire record is written to JSON and read back. Every record's toJson writes its
 * keys in a fixed order, filling in defaults for unset fields. parseSendBody chooses the record by
 * the "type" key, or takes an envelope when that key is absent, and throws ProtocolError on any
 * body of the wrong shape.
 */
#include "protocol/ProtocolError.h"
#include "protocol/WireMessage.h"

#include <gtest/gtest.h>

using namespace corvane::protocol;

namespace {

TEST(WireRecords, WriteTheirKeysInWireOrder)
{
    WireTextMessage text;
    text.id = "m1";
    text.to = "abcd1234";
    // textToBytes keeps the characters' own bytes, so "ff01" is written as four byte values rather
    // than decoded as hex.
    text.fromSealedCert = textToBytes("ff01");
    text.ciphertext = {0, 255};
    text.messageNumber = 7;

    PreKeyMessage preKey;
    preKey.id = "m2";
    preKey.to = "abcd1234";
    preKey.fromSealedCert = {0x61};
    preKey.ephemeralKey = {1, 2};
    preKey.ciphertext = {3};

    TypingMessage typing;
    typing.to = "abcd1234";
    typing.isTyping = true;

    EnvelopeMessage envelope;
    envelope.to = "abcd1234";
    envelope.id = "m3";
    envelope.senderPk = "ff01";
    envelope.ciphertext = "hello";

    AckRequest ack{"m4", ReceiptType::read, "ff01ff01"};

    // The nonces are never set: both message kinds write an empty array, and the envelope, which
    // has no "type" key, writes null.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text.toJson().dump(), R"({"type":"Message","id":"m1","to":"abcd1234","from_sealed_cert":[102,102,48,49],)"
                               R"("ciphertext":[0,255],"nonce":[],"message_number":7})"},
        {preKey.toJson().dump(), R"({"type":"PreKeyMessage","id":"m2","to":"abcd1234","from_sealed_cert":[97],)"
                                 R"("ephemeral_key":[1,2],"ciphertext":[3],"nonce":[]})"},
        {typing.toJson().dump(), R"({"type":"Typing","to":"abcd1234","is_typing":true})"},
        {envelope.toJson().dump(), R"({"to":"abcd1234","id":"m3","sender_pk":"ff01","nonce":null,"ciphertext":"hello"})"},
        {ack.toJson().dump(), R"({"message_id":"m4","receipt_type":"read","sender_pk":"ff01ff01"})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
    EXPECT_EQ(text.kindName(), "WireTextMessage");
}

TEST(WireRecords, SendBodiesRoundTripByType)
{
    WireTextMessage text;
    text.id = "m1";
    text.to = "abcd1234";
    text.fromSealedCert = {1, 2, 3};
    text.nonce = {9};
    text.messageNumber = 3;
    // The body goes through dump and parse first, so the parser sees the same JSON a client would
    // post.
    auto parsed = parseSendBody(Json::parse(text.toJson().dump()));
    ASSERT_TRUE(std::holds_alternative<WireTextMessage>(parsed));
    EXPECT_EQ(std::get<WireTextMessage>(parsed).toJson(), text.toJson());

    auto typing = parseSendBody(Json::parse(R"({"type":"Typing","to":"x","is_typing":false})"));
    ASSERT_TRUE(std::holds_alternative<TypingMessage>(typing));

    // Without a "type" key the body is read as an envelope, and a null ciphertext leaves the
    // optional empty.
    auto envelope = parseSendBody(Json::parse(R"({"to":"x","id":"i","sender_pk":"k","nonce":"n","ciphertext":null})"));
    ASSERT_TRUE(std::holds_alternative<EnvelopeMessage>(envelope));
    EXPECT_EQ(std::get<EnvelopeMessage>(envelope).nonce, "n");
    EXPECT_FALSE(std::get<EnvelopeMessage>(envelope).ciphertext.has_value());
}

TEST(WireRecords, RejectMalformedBodies)
{
    // Each body is wrong in one way: not an object, an unknown or non-string type, a byte outside
    // 0 to 255 or not an integer, bytes given as a string, a field of the wrong type, or a
    // required key missing.
    const char *bodies[] = {
        R"([])",
        R"("text")",
        R"({"type":"Nope","to":"x"})",
        R"({"type":5})",
        R"({"type":"Message","id":"i","to":"x","from_sealed_cert":[256],"ciphertext":[],"nonce":[],"message_number":1})",
        R"({"type":"Message","id":"i","to":"x","from_sealed_cert":[-1],"ciphertext":[],"nonce":[],"message_number":1})",
        R"({"type":"Message","id":"i","to":"x","from_sealed_cert":[1.5],"ciphertext":[],"nonce":[],"message_number":1})",
        R"({"type":"Message","id":"i","to":"x","from_sealed_cert":"ab","ciphertext":[],"nonce":[],"message_number":1})",
        R"({"type":"Message","id":"i","to":"x","from_sealed_cert":[],"ciphertext":[],"nonce":[],"message_number":"1"})",
        R"({"type":"Message","id":1,"to":"x","from_sealed_cert":[],"ciphertext":[],"nonce":[],"message_number":1})",
        R"({"type":"PreKeyMessage","id":"i","to":"x","from_sealed_cert":[],"ciphertext":[],"nonce":[]})",
        R"({"type":"Typing","to":"x","is_typing":"yes"})",
        R"({"type":"Typing","is_typing":true})",
        R"({"to":"x","id":"i","sender_pk":7,"nonce":null,"ciphertext":"c"})",
        R"({"to":"x","id":"i","sender_pk":"k","nonce":[],"ciphertext":"c"})",
    };
    // The body is streamed after the failure message, so a failing case names itself.
    for (const char *body : bodies) {
        EXPECT_THROW(parseSendBody(Json::parse(body)), ProtocolError) << body;
    }
    // Only the known receipt types are accepted, so "seen" is refused.
    EXPECT_THROW(AckRequest::fromJson(Json::parse(R"({"message_id":"m","receipt_type":"seen","sender_pk":"u"})")),
                 ProtocolError);
}

} // namespace
