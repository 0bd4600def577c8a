#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::relay {

// Stored frames are JSON text whose bulk is lowercase hex (ciphertext, nonce,
// keys): twice the bytes of what it encodes. On disk a frame is kept packed,
// with every long run of lowercase hex digits as the bytes it spells and the
// rest as it stands, and unpacked to the very same text when it is read.
//
// Packed form: the byte kPackedFrameTag, then segments, each a varint of
// (length << 1 | isHex) followed by `length` bytes: text as it stands, or the
// bytes of a run of 2 * length hex digits.

inline constexpr unsigned char kPackedFrameTag = 0x01;

// The packed form of a frame; nothing when packing would not pay (no long
// run of hex digits), in which case the text is kept as it is.
std::optional<std::string> packFrame(std::string_view text);

// The text of a packed frame. Throws std::invalid_argument on a malformed one.
std::string unpackFrame(std::string_view packed);

// The length of the text a packed frame unpacks to, without unpacking it.
// Throws std::invalid_argument on a malformed one.
std::size_t unpackedFrameLength(std::string_view packed);

} // namespace corvane::relay
