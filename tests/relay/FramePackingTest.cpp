// Stored frames packed for the disk: every text comes back byte for byte,
// hex runs take half their size, and a damaged packed frame is refused rather
// than read past its end.
#include "storage/FramePacking.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace {

using corvane::relay::packFrame;
using corvane::relay::unpackedFrameLength;
using corvane::relay::unpackFrame;

std::string randomHex(std::size_t digits, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) {
        out.push_back("0123456789abcdef"[random() % 16]);
    }
    return out;
}

TEST(FramePackingTest, EveryTextComesBackAsItWas)
{
    const std::string hex = randomHex(2048, 1);
    const std::string texts[] = {
        "",
        R"({"type":"receipt","message_id":"m1","receipt_type":"delivered","sender_id":"ab12cd34"})",
        R"({"type":"message","id":"m1","sender_pk":")" + randomHex(64, 2) + R"(","ciphertext":")" + hex +
            R"(","nonce":")" + randomHex(48, 3) + R"(","message_number":7,"timestamp":1700000000000})",
        hex,                                          // nothing but hex
        hex + "f",                                    // an odd digit left over
        "x" + randomHex(15, 4) + "y",                 // too short a run to pack
        R"({"c":")" + randomHex(40, 5) + "ABCDEF" + randomHex(40, 6) + R"("})", // capitals stay text
        std::string("\x01\x02 raw bytes ") + hex + std::string(1, '\0') + "\xff\xfe",
        std::string(300, 'a') + std::string(200, '9'), // runs longer than one varint byte
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const auto packed = packFrame(text);
        if (!packed) {
            EXPECT_EQ(text.find(hex.substr(0, 32)), std::string::npos) << "a long hex run was left unpacked";
            continue;
        }
        EXPECT_EQ(unpackFrame(*packed), text);
        EXPECT_EQ(unpackedFrameLength(*packed), text.size());
    }
}

TEST(FramePackingTest, HexTakesHalfItsSize)
{
    const std::string text = R"({"type":"message","ciphertext":")" + randomHex(2048, 7) + R"("})";
    const auto packed = packFrame(text);
    ASSERT_TRUE(packed);
    EXPECT_LE(packed->size(), 1024u + 64u);
}

TEST(FramePackingTest, DamagedFramesAreRefused)
{
    const std::string text = "{\"c\":\"" + randomHex(64, 8) + "\"}";
    const auto packed = packFrame(text);
    ASSERT_TRUE(packed);
    // Cut anywhere: a cut between segments reads as the start of the text,
    // any other is refused; nothing is read past the end.
    for (std::size_t cut = 1; cut < packed->size(); ++cut) {
        try {
            EXPECT_TRUE(text.starts_with(unpackFrame(packed->substr(0, cut)))) << "cut at " << cut;
        } catch (const std::invalid_argument &) {
        }
    }
    EXPECT_THROW(unpackFrame(""), std::invalid_argument);
    EXPECT_THROW(unpackFrame("plain text"), std::invalid_argument);
    std::string overlong = *packed;
    overlong[1] = static_cast<char>(0x7e); // a segment far longer than what follows
    EXPECT_THROW(unpackedFrameLength(overlong), std::invalid_argument);
    EXPECT_THROW(unpackFrame(std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff", 10)), std::invalid_argument);
}

} // namespace
