#pragma once

#include <QString>

namespace corvane {

class S;

// What the user is told when a recovery fails: the "recovery error" text,
// ": ", and the cause in the interface's language when it is a wrong number
// of words, a word that is not a recovery word (by position) or a failed
// checksum; any other failure is described as the library reported it.
QString recoveryFailureText(const S &texts, qsizetype wordCount, const QString &error);

} // namespace corvane
