/*
 * Checks the protocol's wire frames against exact JSON text: relay message frames built from three
 * kinds of stored message, plus typing, receipt and caught-up frames. It then compares the
 * hand-written text of message frames with the JSON library's dump, and shows how receivers read
 * frames with missing or mistyped keys. Key order in the expected strings is part of what is
 * tested, since output is compared as text.
 */
#include "protocol/Frames.h"

#include <gtest/gtest.h>

using namespace corvane::protocol;

namespace {

TEST(Frames, RelayTurnsEachPostIntoTheFrameReceiversRead)
{
    WireTextMessage text;
    text.id = "m1";
    // The sealed certificate's bytes hold the sender key. It comes out as sender_pk, and
    // senderKeyOf returns the same key.
    text.fromSealedCert = textToBytes("abcd1234ef");
    // Byte fields are written as lowercase hex, so {0x0a, 0xff} becomes "0aff", and the pre-key's
    // {0xde, 0xad} becomes "dead".
    text.ciphertext = {0x0a, 0xff};
    text.messageNumber = 4;

    PreKeyMessage preKey;
    preKey.id = "m2";
    preKey.fromSealedCert = textToBytes("abcd1234ef");
    preKey.ephemeralKey = {0xde, 0xad};
    preKey.ciphertext = {0x01};

    EnvelopeMessage envelope;
    envelope.id = "m3";
    envelope.senderPk = "abcd1234ef";
    envelope.nonce = "NONCE";
    // An envelope's ciphertext and nonce are already strings and pass through unchanged.
    envelope.ciphertext = "Q0lQSEVS";

    // With nothing but id and sender set, the frame still writes an empty "ciphertext" but leaves
    // out "nonce". The text and pre-key frames, by contrast, write an empty nonce.
    EnvelopeMessage bare;
    bare.id = "m4";
    bare.senderPk = "k";

    // The second argument to messageFrameFor becomes the timestamp. message_number appears only
    // for the text message and ephemeral_key only for the pre-key message. A receipt writes
    // sender_id only when one is given.
    struct Case {
        Json got;
        std::string want;
    } cases[] = {
        {messageFrameFor(text, 1000).toJson(),
         R"({"type":"message","id":"m1","sender_pk":"abcd1234ef","ciphertext":"0aff","nonce":"",)"
         R"("message_number":4,"timestamp":1000})"},
        {messageFrameFor(preKey, 1001).toJson(),
         R"({"type":"message","id":"m2","sender_pk":"abcd1234ef","ciphertext":"01","nonce":"",)"
         R"("ephemeral_key":"dead","timestamp":1001})"},
        {messageFrameFor(envelope, 1002).toJson(),
         R"({"type":"message","id":"m3","sender_pk":"abcd1234ef","ciphertext":"Q0lQSEVS","nonce":"NONCE",)"
         R"("timestamp":1002})"},
        {messageFrameFor(bare, 1003).toJson(),
         R"({"type":"message","id":"m4","sender_pk":"k","ciphertext":"","timestamp":1003})"},
        {TypingFrame{"abcd1234ef", true}.toJson(), R"({"type":"typing","sender_pk":"abcd1234ef","is_typing":true})"},
        {ReceiptFrame{"m1", ReceiptType::read, std::nullopt}.toJson(), R"({"type":"receipt","message_id":"m1","receipt_type":"read"})"},
        {ReceiptFrame{"m1", ReceiptType::delivered, "bob12345"}.toJson(),
         R"({"type":"receipt","message_id":"m1","receipt_type":"delivered","sender_id":"bob12345"})"},
        {CaughtUpFrame{}.toJson(), R"({"type":"caught_up"})"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got.dump(), c.want);
    }
    EXPECT_EQ(senderKeyOf(text), "abcd1234ef");
    // userIdOfKey keeps the first 8 characters: "abcd1234ef" gives "abcd1234", and a shorter key
    // such as "abc" comes back whole.
    EXPECT_EQ(userIdOfKey("abcd1234ef"), "abcd1234");
    EXPECT_EQ(userIdOfKey("abc"), "abc");
}

// The relay writes message frames as text directly; receivers must not be
// able to tell it from the JSON library's output.
TEST(Frames, DirectFrameTextIsTheJsonDump)
{
    auto frame = [](std::string id, std::string sender, std::string ciphertext) {
        MessageFrame f;
        f.id = std::move(id);
        f.senderPk = std::move(sender);
        f.ciphertext = std::move(ciphertext);
        return f;
    };
    MessageFrame full = frame("m1", "abcd1234ef", "00ff");
    full.nonce = "";
    full.ephemeralKey = "dead";
    // A negative number and a 13-digit timestamp exercise integer formatting. The empty nonce must
    // still be written, as "".
    full.messageNumber = -3;
    full.timestamp = 1765800000000;
    MessageFrame bare = frame("", "", "");
    // The cases cover quotes and backslashes, control characters and DEL, and multi-byte UTF-8.
    // The last case adds invalid UTF-8 and an embedded NUL; the explicit length 11 keeps the NUL
    // and the text after it.
    const MessageFrame cases[] = {
        full,
        bare,
        frame(R"(quote " and \ backslash)", "tab\there", "new\nline"),
        frame("control \x01\x1f and DEL \x7f", "caf\xc3\xa9 \xe2\x82\xac", "\xf0\x9f\x94\x91"),
        frame("broken \xc3", "\xff\xfe", std::string("nul\0inside", 11)),
    };
    for (const auto &f : cases) {
        EXPECT_EQ(f.toText(), f.toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

TEST(Frames, ReceiversFillAbsentOrMistypedKeysWithDefaults)
{
    EXPECT_EQ(frameKind(Json::parse(R"({"type":"typing"})")), FrameKind::typing);
    EXPECT_EQ(frameKind(Json::parse(R"({"type":"receipt"})")), FrameKind::receipt);
    EXPECT_EQ(frameKind(Json::parse(R"({"type":"message"})")), FrameKind::message);
    // A frame without a type is read as a message.
    EXPECT_EQ(frameKind(Json::parse(R"({"id":"x"})")), FrameKind::message);
    EXPECT_EQ(frameKind(Json::parse(R"({"type":"caught_up"})")), FrameKind::caughtUp);

    auto typing = TypingFrame::fromJson(Json::parse(R"({"type":"typing"})"));
    EXPECT_EQ(typing.senderPk, "");
    EXPECT_FALSE(typing.isTyping);

    auto receipt = ReceiptFrame::fromJson(Json::parse(R"({"type":"receipt","message_id":"m"})"));
    EXPECT_EQ(receipt.messageId, "m");
    EXPECT_EQ(receipt.receiptType, ReceiptType::delivered);
    EXPECT_FALSE(receipt.senderId.has_value()) << "a relay of an earlier version names nobody";
    EXPECT_EQ(ReceiptFrame::fromJson(Json::parse(R"({"type":"receipt","sender_id":"bob12345"})")).senderId,
              std::optional<std::string>("bob12345"));

    // An id of the wrong type, the number 5, becomes an empty string instead of throwing. An empty
    // ephemeral_key does not make the frame a pre-key message.
    auto message = MessageFrame::fromJson(Json::parse(R"({"id":5,"sender_pk":"k","ephemeral_key":""})"));
    EXPECT_EQ(message.id, "");
    EXPECT_EQ(message.senderPk, "k");
    EXPECT_FALSE(message.nonce.has_value());
    EXPECT_FALSE(message.timestamp.has_value());
    EXPECT_FALSE(message.isPreKeyMessage());
}

} // namespace
