/*
 * Frame text is stored smaller by turning each long run of lowercase hex digits into the bytes it
 * spells and keeping the rest as it stands. packFrame scans the text, writes the literal text
 * between qualifying runs and the runs themselves as segments, and puts a varint header before
 * each segment. SegmentReader walks those segments for both readers. unpackedFrameLength uses it
 * to size the buffer that unpackFrame then fills.
 */
#include "storage/FramePacking.h"

#include <cstdint>
#include <stdexcept>

namespace corvane::relay {

namespace {

// Shorter runs are left as text: the segment headers would eat the saving.
constexpr std::size_t kMinimumHexRun = 16;

// Only lowercase digits count: unpacking always writes lowercase, so uppercase hex must stay
// literal for the text to come back byte for byte.
int lowerHexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Seven bits per byte, low group first, with the high bit set while more follow; for example 300
// is written as 0xAC 0x02.
void appendVarint(std::string &out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The length sits above the hex flag in bit 0; for example a 20-byte hex segment gets the header
// 41, which fits in one byte.
void appendSegmentHeader(std::string &out, std::size_t length, bool hex)
{
    appendVarint(out, (static_cast<std::uint64_t>(length) << 1) | (hex ? 1 : 0));
}

// Reads the segments of a packed frame one by one.
class SegmentReader {
public:
    explicit SegmentReader(std::string_view packed) : packed_(packed)
    {
        if (packed_.empty() || static_cast<unsigned char>(packed_[0]) != kPackedFrameTag) {
            throw std::invalid_argument("not a packed frame");
        }
        at_ = 1;
    }

    struct Segment {
        bool hex = false;
        std::string_view bytes;
    };

    std::optional<Segment> next()
    {
        if (at_ == packed_.size()) {
            return std::nullopt;
        }
        std::uint64_t header = 0;
        for (int shift = 0;; shift += 7) {
            // Allows at most nine header bytes (shifts 0 to 56); a longer header throws instead of
            // shifting past 64 bits.
            if (at_ == packed_.size() || shift > 56) {
                throw std::invalid_argument("packed frame: broken segment header");
            }
            const auto byte = static_cast<unsigned char>(packed_[at_++]);
            header |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        const std::uint64_t length = header >> 1;
        // Compared against the bytes left rather than adding to at_, so a huge length cannot
        // overflow the check.
        if (length > packed_.size() - at_) {
            throw std::invalid_argument("packed frame: segment past the end");
        }
        Segment segment{(header & 1) != 0, packed_.substr(at_, static_cast<std::size_t>(length))};
        at_ += static_cast<std::size_t>(length);
        return segment;
    }

private:
    std::string_view packed_;
    std::size_t at_ = 0;
};

} // namespace

std::optional<std::string> packFrame(std::string_view text)
{
    std::string out;
    std::size_t literalStart = 0;
    std::size_t i = 0;
    bool packedAny = false;
    auto flushLiteral = [&](std::size_t end) {
        if (end > literalStart) {
            appendSegmentHeader(out, end - literalStart, false);
            out.append(text.substr(literalStart, end - literalStart));
        }
    };
    while (i < text.size()) {
        if (lowerHexValue(text[i]) < 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && lowerHexValue(text[end]) >= 0) {
            ++end;
        }
        // For example, a run of 33 digits packs 32 of them as 16 bytes, and the 33rd digit stays
        // in the following literal.
        const std::size_t run = (end - i) & ~std::size_t{1}; // whole bytes; an odd digit stays text
        if (run >= kMinimumHexRun) {
            // The tag is written only once a run qualifies, so text without one returns nothing
            // without building any output.
            if (!packedAny) {
                out.reserve(text.size() / 2 + 16);
                out.push_back(static_cast<char>(kPackedFrameTag));
                packedAny = true;
            }
            // The skipped non-hex characters and the short runs since literalStart go out here as
            // one literal segment.
            flushLiteral(i);
            appendSegmentHeader(out, run / 2, true);
            for (std::size_t k = i; k < i + run; k += 2) {
                out.push_back(static_cast<char>((lowerHexValue(text[k]) << 4) | lowerHexValue(text[k + 1])));
            }
            literalStart = i + run;
        }
        i = end;
    }
    if (!packedAny) {
        return std::nullopt;
    }
    flushLiteral(text.size());
    return out;
}

std::string unpackFrame(std::string_view packed)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // A malformed frame throws here, before any output is built.
    out.reserve(unpackedFrameLength(packed));
    SegmentReader reader(packed);
    while (auto segment = reader.next()) {
        if (!segment->hex) {
            out.append(segment->bytes);
            continue;
        }
        for (char c : segment->bytes) {
            const auto b = static_cast<unsigned char>(c);
            // High nibble first, which is the order packFrame combined the two digits.
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0x0f]);
        }
    }
    return out;
}

std::size_t unpackedFrameLength(std::string_view packed)
{
    std::size_t length = 0;
    SegmentReader reader(packed);
    while (auto segment = reader.next()) {
        // Each packed hex byte stands for two digits of text.
        length += segment->bytes.size() * (segment->hex ? 2 : 1);
    }
    return length;
}

} // namespace corvane::relay
