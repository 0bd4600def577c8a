// Internal pieces with published vectors: HKDF-SHA256 (RFC 5869) and the compiled-in BIP39 word list;
// the library's own hex and keyed HMAC against libsodium's.
#include "hex.hpp"
#include "kdf.hpp"
#include "mnemonic.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
// Decodes a hex literal into bytes, with output length half the text length. For example, 84
// digits give 42 bytes.
std::vector<unsigned char> bytes(const std::string &hex)
{
    std::vector<unsigned char> out(hex.size() / 2);
    sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, nullptr, nullptr);
    return out;
}

// Makes the bytes from up to to - 1. For example, range(0x00, 0x0d) gives 13 bytes, 0 through 12.
std::vector<unsigned char> range(int from, int to)
{
    std::vector<unsigned char> out;
    for (int i = from; i < to; ++i)
        out.push_back(static_cast<unsigned char>(i));
    return out;
}

std::string sha256_hex(const std::string &data)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    // The char array becomes a std::string up to the NUL that sodium_bin2hex wrote.
    return hex;
}

// The digest that both the data file and the compiled word list must hash to.
const char *const wordlist_sha256 = "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";
} // namespace

TEST(Hkdf, Rfc5869Sha256Vectors)
{
    ASSERT_GE(sodium_init(), 0);
    struct Case {
        std::vector<unsigned char> ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    // The third case passes empty salt and info vectors. Their data() may be null, with size 0.
    const Case cases[] = {
        {std::vector<unsigned char>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::vector<unsigned char>(22, 0x0b),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases) {
        // hkdf_sha256 takes info as a string, so the info bytes are copied into one.
        const std::string info(c.info.begin(), c.info.end());
        const cv::Bytes okm =
            cv::hkdf_sha256(c.salt.data(), c.salt.size(), c.ikm.data(), c.ikm.size(), info, c.length);
        // The output is copied into a vector so it compares directly with the decoded expected
        // bytes.
        EXPECT_EQ(std::vector<unsigned char>(okm.begin(), okm.end()), bytes(c.okm));
    }
}

TEST(Bip39Wordlist, DataFileAndCompiledListAreTheStandardEnglishList)
{
    // Binary mode keeps the file's bytes unchanged for hashing, line endings included.
    std::ifstream file(CORVANE_BIP39_LIST_PATH, std::ios::binary);
    ASSERT_TRUE(file) << CORVANE_BIP39_LIST_PATH;
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(sha256_hex(content.str()), wordlist_sha256);

    std::string compiled;
    // A newline follows every word, including the last, so the compiled list must match the file
    // byte for byte.
    for (const char *w : cv::bip39_wordlist())
        compiled.append(w).append("\n");
    // The compiled list must hold 2048 words.
    EXPECT_EQ(cv::bip39_wordlist().size(), 2048u);
    EXPECT_EQ(sha256_hex(compiled), wordlist_sha256);
}

TEST(Hex, AgreesWithLibsodiumOnEveryByteAndCharacterPair)
{
    ASSERT_GE(sodium_init(), 0);
    // The encoding of every byte value must match libsodium's lower-case output.
    for (int b = 0; b < 256; ++b) {
        const unsigned char byte = static_cast<unsigned char>(b);
        char expected[3];
        sodium_bin2hex(expected, sizeof expected, &byte, 1);
        EXPECT_EQ(std::string(cv::to_hex(&byte, 1)), expected);
    }
    // Tries all 65536 two-character pairs. A pair counts as valid only if libsodium writes one
    // byte and consumes both characters.
    for (int hi = 0; hi < 256; ++hi) {
        for (int lo = 0; lo < 256; ++lo) {
            const char text[2] = {static_cast<char>(hi), static_cast<char>(lo)};
            // got starts at 0xAA so the check below can see that a refused pair leaves a zero.
            unsigned char want = 0, got = 0xAA;
            std::size_t written = 0;
            const char *end = nullptr;
            const bool valid = sodium_hex2bin(&want, 1, text, 2, nullptr, &written, &end) == 0 && written == 1 &&
                               end == text + 2;
            // ASSERT stops at the first disagreement instead of printing thousands of failures.
            ASSERT_EQ(cv::try_from_hex(std::string_view(text, 2), &got, 1), valid) << hi << " " << lo;
            EXPECT_EQ(got, valid ? want : 0) << hi << " " << lo;
        }
    }
}

TEST(Hex, LongTextsRoundTripAndOneBadCharacterAnywhereFails)
{
    std::vector<unsigned char> data(100);
    randombytes_buf(data.data(), data.size());
    // The sizes include 0 and lengths around 16, up to the 100 random bytes available.
    for (std::size_t n : {0, 1, 15, 16, 17, 32, 64, 100}) {
        const std::string hex(cv::to_hex(data.data(), n));
        std::string upper = hex;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Lower-case and upper-case text must decode to the same bytes.
        for (const std::string &text : {hex, upper}) {
            std::vector<unsigned char> out(n);
            ASSERT_TRUE(cv::try_from_hex(text, out.data(), n));
            EXPECT_EQ(out, std::vector<unsigned char>(data.begin(), data.begin() + static_cast<long>(n)));
        }
        for (std::size_t at = 0; at < hex.size(); ++at) {
            // Includes the characters next to each hex range in ASCII ('/', ':', '@', '`'), as
            // well as 'g', 'G', a space, NUL and a high byte.
            for (const char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\x80'}) {
                std::string text = hex;
                text[at] = bad;
                std::vector<unsigned char> out(n, 0xAA);
                EXPECT_FALSE(cv::try_from_hex(text, out.data(), n)) << n << " " << at << " " << int(bad);
                EXPECT_EQ(out, std::vector<unsigned char>(n, 0)) << "a refused text leaves nothing behind";
            }
        }
        std::vector<unsigned char> out(n + 1);
        // Text of 2n digits must be refused when n + 1 bytes are requested.
        EXPECT_FALSE(cv::try_from_hex(hex, out.data(), n + 1)) << "wrong length";
    }
}

TEST(Hmac, KeyedOnceGivesTheSameMacsAsSeparateCalls)
{
    ASSERT_GE(sodium_init(), 0);
    const std::vector<unsigned char> key = range(0, 100), msg = range(7, 207);
    // Key sizes below, at and above the 64-byte SHA-256 block. HMAC hashes keys longer than one
    // block first.
    for (std::size_t key_size : {0, 32, 64, 100}) {
        // keyed is const and reused for every message size, so each mac call must give the same
        // result as a fresh one-shot HMAC.
        const cv::HmacSha256 keyed(key.data(), key_size);
        for (std::size_t msg_size : {0, 1, 55, 64, 200}) {
            // Message sizes include 0, 55 and 64. 55 bytes is the largest that SHA-256 padding
            // fits into a single block, and 64 is exactly one block.
            const cv::Key32 once = keyed.mac(msg.data(), msg_size);
            const cv::Key32 separate = cv::hmac_sha256(key.data(), key_size, msg.data(), msg_size);
            EXPECT_TRUE(cv::equal(once, separate)) << key_size << " " << msg_size;
        }
    }
}
