/*
 * Escapes and cuts a log value byte by byte: the four named characters get two-character escapes,
 * any other byte below 0x20 or from 0x7f up becomes \xNN, the rest pass through.
 */
#include "log/LogText.h"

namespace corvane::relay {

std::string loggable(std::string_view value, std::size_t maxLength)
{
    static constexpr char kHex[] = "0123456789abcdef";
    // The cut counts input bytes, not output: 40 newlines become 80 characters plus "...".
    const bool cut = value.size() > maxLength;
    if (cut) {
        value = value.substr(0, maxLength);
    }
    std::string out;
    out.reserve(value.size() + (cut ? 3 : 0));
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        default:
            break;
        }
        if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    if (cut) {
        out += "...";
    }
    return out;
}

} // namespace corvane::relay
