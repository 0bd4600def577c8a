#pragma once

#include <QString>

namespace corvane {

// The longest message text, in characters as a person counts them (Unicode
// code points: an emoji is one, not the two UTF-16 units QString holds).
// Whatever the characters, every encoding of such a message (a ratchet
// message or pre-key message, whose ciphertext travels as a list of byte
// values, or a legacy envelope) stays below the relay's body limit: a
// character is at most 4 UTF-8 bytes, each of which takes at most 8 bytes of
// body.
constexpr qsizetype kMaxMessageLength = 10000;

// The number of code points in `text` (a lone surrogate counts as one).
inline qsizetype characterCount(const QString &text)
{
    qsizetype count = text.size();
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && text.at(i + 1).isLowSurrogate()) {
            --count;
            ++i;
        }
    }
    return count;
}

} // namespace corvane
