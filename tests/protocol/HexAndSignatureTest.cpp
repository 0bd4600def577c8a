/*
 * Checks the hex helpers and the request signing text against fixed answers. hexToBytes reads two
 * digits per byte and drops an odd last digit, toHex writes two lowercase digits per byte, and
 * decodeHexExact yields a value only when the text is exactly the asked number of bytes of valid
 * hex.
 */
#include "protocol/Hex.h"
#include "protocol/ProtocolError.h"
#include "protocol/RequestSignature.h"

#include <gtest/gtest.h>

using namespace corvane::protocol;

namespace {

TEST(Hex, ReadsPairsAndIgnoresAnOddLastDigit)
{
    EXPECT_EQ(hexToBytes(""), Bytes{});
    // "0a" gives 10 and the lone trailing "1" is dropped rather than refused.
    EXPECT_EQ(hexToBytes("0a1"), Bytes{10});
    EXPECT_EQ(hexToBytes("FFa0"), (Bytes{255, 160}));
    EXPECT_THROW(hexToBytes("zz"), ProtocolError);
    EXPECT_EQ(toHex(Bytes{0, 15, 255}), "000fff");

    EXPECT_TRUE(decodeHexExact("00ff", 2).has_value());
    EXPECT_FALSE(decodeHexExact("00f", 2).has_value());
    EXPECT_FALSE(decodeHexExact("00fg", 2).has_value());
    EXPECT_FALSE(decodeHexExact("00ff00", 2).has_value());
}

TEST(RequestSignature, SigningTextCoversMethodPathTimestampAndBodyHash)
{
    // SHA-256 of the empty text and of "abc" (FIPS 180-2 vectors).
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The signing text is a version line, then the method, target, timestamp and the SHA-256 hex
    // of the body, joined by newlines with none after the last.
    EXPECT_EQ(requestSigningText("POST", "/send", 1700000000000, "abc"),
              "corvane-request-v1\nPOST\n/send\n1700000000000\n"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The timestamp may be given as text, and the query string stays part of the target.
    EXPECT_EQ(requestSigningText("GET", "/ws?user_id=abcd1234", "17", ""),
              "corvane-request-v1\nGET\n/ws?user_id=abcd1234\n17\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace
