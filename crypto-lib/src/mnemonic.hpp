// BIP39 recovery phrases of 16-byte seeds: 12 words of the English list, 4 checksum bits.
#pragma once

#include "secure_buffer.hpp"

#include <array>
#include <span>
#include <vector>

namespace cv {

using RecoverySeed = Secret<16>;
inline constexpr std::size_t mnemonic_word_count = 12;

// The 2048 words of the BIP39 English list, in list order (compiled in from data/bip39_english.txt).
std::span<const char *const> bip39_wordlist();

std::array<SecretString, mnemonic_word_count> encode_mnemonic(const RecoverySeed &seed);

// Words are trimmed and lower-cased first. Throws, naming the position (1-based), on an unknown word;
// throws on a word count other than 12 or a checksum mismatch.
RecoverySeed decode_mnemonic(const SecretStrings &words);

} // namespace cv
