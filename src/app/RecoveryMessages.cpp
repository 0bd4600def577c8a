#include "RecoveryMessages.h"

#include "i18n/S.h"

#include <QRegularExpression>

namespace corvane {

QString recoveryFailureText(const S &texts, qsizetype wordCount, const QString &error)
{
    // The library's messages: "a recovery phrase has 12 words, got N",
    // "word N is not in the BIP39 English word list" and "the recovery
    // phrase checksum does not match (...)".
    static const QRegularExpression unknownWord(QStringLiteral("^word (\\d+) is not in the"));
    QString cause = error;
    if (wordCount != 12 && error.startsWith(QLatin1String("a recovery phrase has 12 words"))) {
        cause = texts.recoveryWordCount().arg(wordCount);
    } else if (const QRegularExpressionMatch match = unknownWord.match(error); match.hasMatch()) {
        cause = texts.recoveryUnknownWord().arg(match.captured(1));
    } else if (error.contains(QLatin1String("checksum"))) {
        cause = texts.recoveryChecksum();
    }
    return texts.recoveryError() + QStringLiteral(": ") + cause;
}

} // namespace corvane
