#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvane {

// Short forms of a pair of public keys that two people compare over another
// channel: four emoji, six groups of five digits, and 32 hex digits. The order
// of the two keys does not matter.
class EmojiFingerprint {
public:
    static QStringList generate(const QString &a, const QString &b);
    static QString generateNumeric(const QString &a, const QString &b);
    static QString generateQR(const QString &a, const QString &b);

    // The 64 emoji the fingerprint draws from, by index.
    static const QStringList &emojiTable();

private:
    static QByteArray _computeHash(const QString &a, const QString &b);
};

} // namespace corvane
