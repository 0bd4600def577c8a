/*
 * Converts 16-byte recovery seeds to and from 12 BIP39 English words. Both directions go through a
 * 17-byte bit buffer: the 16 seed bytes, then 4 checksum bits from SHA-256 of the seed in the high
 * nibble of the last byte. These 132 bits are read or written 11 at a time, most significant
 * first. Decoding trims and lower-cases each word, looks up its index, rebuilds the buffer, and
 * accepts the seed only if the recomputed checksum matches.
 */
#include "mnemonic.hpp"

#include "error.hpp"

#include <cstring>
#include <string>

namespace cv {

namespace {
constexpr const char *words_en[] = {
#include "bip39_english.inc"
};
static_assert(std::size(words_en) == 2048, "the BIP39 list has 2048 words");

// 16 seed bytes followed by the checksum byte: 132 meaningful bits, read 11 at a time.
unsigned checksum_bits(const RecoverySeed &seed)
{
    Key32 digest;
    crypto_hash_sha256(digest.data(), seed.data(), seed.size());
    // Keeps the top 4 bits of the digest's first byte, a value from 0 to 15.
    return digest.data()[0] >> 4;
}

SecretString normalise(const SecretString &word)
{
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    std::size_t begin = 0, end = word.size();
    while (begin < end && is_space(word[begin]))
        ++begin;
    while (end > begin && is_space(word[end - 1]))
        --end;
    // Only ASCII letters are lower-cased; every other byte, UTF-8 included, passes through
    // unchanged.
    SecretString out = word.substr(begin, end - begin);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Index of the word in the list, or -1. Scans the whole list whatever the word.
int word_index(const SecretString &word)
{
    int found = -1;
    for (int i = 0; i < 2048; ++i) {
        const std::size_t len = std::strlen(words_en[i]);
        if (len == word.size() && sodium_memcmp(words_en[i], word.data(), len) == 0)
            found = i;
    }
    return found;
}
} // namespace

std::span<const char *const> bip39_wordlist()
{
    return words_en;
}

std::array<SecretString, mnemonic_word_count> encode_mnemonic(const RecoverySeed &seed)
{
    Secret<17> bits;
    std::memcpy(bits.data(), seed.data(), 16);
    bits.data()[16] = static_cast<unsigned char>(checksum_bits(seed) << 4);

    std::array<SecretString, mnemonic_word_count> words;
    for (std::size_t w = 0; w < mnemonic_word_count; ++w) {
        unsigned index = 0;
        for (std::size_t k = 0; k < 11; ++k) {
            const std::size_t bit = w * 11 + k;
            // Bit b sits in byte b / 8 at position 7 - b % 8. For word 1, the first bit is bit 11,
            // which is byte 1 shifted right by 4.
            index = (index << 1) | ((bits.data()[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        words[w] = words_en[index];
        index = 0;
    }
    return words;
}

RecoverySeed decode_mnemonic(const SecretStrings &words)
{
    if (words.size() != mnemonic_word_count)
        throw CryptoError("a recovery phrase has 12 words, got " + std::to_string(words.size()));

    // The buffer starts all zero, so only set bits need writing, and the low nibble of byte 16
    // stays 0.
    Secret<17> bits;
    for (std::size_t w = 0; w < mnemonic_word_count; ++w) {
        const int index = word_index(normalise(words[w]));
        if (index < 0)
            throw CryptoError("word " + std::to_string(w + 1) + " is not in the BIP39 English word list");
        for (std::size_t k = 0; k < 11; ++k) {
            const std::size_t bit = w * 11 + k;
            if ((static_cast<unsigned>(index) >> (10 - k)) & 1u)
                bits.data()[bit / 8] =
                    static_cast<unsigned char>(bits.data()[bit / 8] | (0x80u >> (bit % 8)));
        }
    }
    RecoverySeed seed;
    std::memcpy(seed.data(), bits.data(), 16);
    // A word that is in the list but wrong or out of place is caught only by this comparison.
    if ((bits.data()[16] >> 4) != checksum_bits(seed))
        throw CryptoError("the recovery phrase checksum does not match (a word is wrong or out of order)");
    return seed;
}

} // namespace cv
