/*
 * Decodes hex pairs into bytes and reads the bytes as UTF-8. A character outside ASCII is rejected
 * before protocol::hexDigit sees it, and a negative digit value rejects the whole text. For
 * example, "4869" gives the bytes 0x48 0x69 and the text "Hi".
 */
#include "stores/chat/HexText.h"

#include "protocol/Hex.h"

#include <QByteArray>

namespace corvane {

std::optional<QString> hexToUtf8(const QString &hex)
{
    if (hex.isEmpty()) {
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.reserve(hex.size() / 2);
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) {
        const QChar high = hex[i];
        const QChar low = hex[i + 1];
        const int h = high.unicode() < 128 ? protocol::hexDigit(char(high.unicode())) : -1;
        const int l = low.unicode() < 128 ? protocol::hexDigit(char(low.unicode())) : -1;
        if (h < 0 || l < 0) {
            return std::nullopt;
        }
        bytes.append(char(h * 16 + l));
    }
    return QString::fromUtf8(bytes);
}

} // namespace corvane
