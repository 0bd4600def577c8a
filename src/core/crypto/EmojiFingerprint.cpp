/*
 * Turns a pair of keys into three forms that two people can compare by eye. The two texts are put
 * in a fixed order, joined and hashed with SHA-256, so both sides get the same 32-byte digest
 * whatever order they pass the keys in. Each form reads from the start of that digest: the emoji
 * use bytes 0–3, the digit groups use bytes 0–11, and the hex text uses bytes 0–15.
 */
#include "crypto/EmojiFingerprint.h"

#include <QCryptographicHash>

namespace corvane {

const QStringList &EmojiFingerprint::emojiTable()
{
    // Built once, on the first call, as a function-local static; later calls return the same list.
    static const QStringList table = [] {
        // Each row holds one or two code points. A second value of 0 means the entry is a single
        // code point; any other value is appended as a second one.
        static constexpr char32_t kCodePoints[64][2] = {
            {0x1F436, 0}, {0x1F431, 0}, {0x1F42D, 0}, {0x1F439, 0}, {0x1F430, 0}, {0x1F98A, 0},
            {0x1F43B, 0}, {0x1F43C, 0}, {0x1F428, 0}, {0x1F42F, 0}, {0x1F981, 0}, {0x1F42E, 0},
            {0x1F437, 0}, {0x1F438, 0}, {0x1F435, 0}, {0x1F414, 0}, {0x1F427, 0}, {0x1F426, 0},
            {0x1F985, 0}, {0x1F989, 0}, {0x1F43A, 0}, {0x1F417, 0}, {0x1F434, 0}, {0x1F984, 0},
            {0x1F41D, 0}, {0x1F41B, 0}, {0x1F98B, 0}, {0x1F40C, 0}, {0x1F41E, 0}, {0x1F41C, 0},
            {0x1FAB2, 0}, {0x1F982, 0}, {0x1F422, 0}, {0x1F40D, 0}, {0x1F98E, 0}, {0x1F419, 0},
            {0x1F991, 0}, {0x1F990, 0}, {0x1F99E, 0}, {0x1F980, 0}, {0x1F421, 0}, {0x1F420, 0},
            {0x1F41F, 0}, {0x1F42C, 0}, {0x1F433, 0}, {0x1F40B, 0}, {0x1F988, 0}, {0x1F40A, 0},
            {0x1F338, 0}, {0x1F33A, 0}, {0x1F33B, 0}, {0x1F339, 0}, {0x1F337, 0}, {0x1F33C, 0},
            {0x1F490, 0}, {0x1F340, 0}, {0x1F319, 0}, {0x2B50, 0},   {0x2600, 0xFE0F}, {0x1F308, 0},
            {0x2744, 0xFE0F}, {0x1F525, 0}, {0x1F4A7, 0}, {0x26A1, 0},
        };
        QStringList list;
        list.reserve(64);
        for (const auto &entry : kCodePoints) {
            const int count = entry[1] ? 2 : 1;
            // fromUcs4 turns UTF-32 into UTF-16, so code points above U+FFFF become surrogate
            // pairs in the QString.
            list << QString::fromUcs4(entry, count);
        }
        return list;
    }();
    return table;
}

QByteArray EmojiFingerprint::_computeHash(const QString &a, const QString &b)
{
    // QString's operator< compares UTF-16 code units, which is the ordinal order
    // both sides must agree on.
    const bool aFirst = !(b < a);
    // The '|' keeps the two keys apart, so ("ab","c") and ("a","bc") hash differently as long as
    // neither key contains '|'.
    const QString joined = (aFirst ? a : b) + QLatin1Char('|') + (aFirst ? b : a);
    return QCryptographicHash::hash(joined.toUtf8(), QCryptographicHash::Sha256);
}

QStringList EmojiFingerprint::generate(const QString &a, const QString &b)
{
    const QByteArray digest = _computeHash(a, b);
    QStringList emoji;
    for (int i = 0; i < 4; ++i) {
        // The quint8 cast keeps bytes above 0x7F from turning negative. Because 256 is a multiple
        // of 64, each emoji is picked by exactly four byte values; for example, byte 0xC5 = 197
        // gives 197 % 64 = 5.
        emoji << emojiTable().at(static_cast<quint8>(digest.at(i)) % 64);
    }
    return emoji;
}

QString EmojiFingerprint::generateNumeric(const QString &a, const QString &b)
{
    const QByteArray digest = _computeHash(a, b);
    QStringList groups;
    for (int i = 0; i < 6; ++i) {
        // Bytes 2i and 2i+1 form a big-endian value from 0 to 65535. For example, 0x01,0x02 gives
        // 258, which is padded to "00258".
        const unsigned value =
            static_cast<quint8>(digest.at(2 * i)) * 256u + static_cast<quint8>(digest.at(2 * i + 1));
        groups << QStringLiteral("%1").arg(value % 100000u, 5, 10, QLatin1Char('0'));
    }
    // Six five-digit groups joined by single spaces make 35 characters.
    return groups.join(QLatin1Char(' '));
}

QString EmojiFingerprint::generateQR(const QString &a, const QString &b)
{
    // toHex gives 64 lower-case hex digits, and left(32) keeps the first 16 bytes of the digest.
    return QString::fromLatin1(_computeHash(a, b).toHex().left(32));
}

} // namespace corvane
