/*
 * Captures the caller's stack with backtrace and joins its symbol lines.
 */
#include "logging/StackTrace.h"

#include <QStringList>

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace corvane {

QString stackTrace(int maxFrames)
{
    void *frames[64];
    // One extra frame is fetched because frame 0 is dropped: the default 12 asks for 13 and yields
    // 12, capped at 63 by the buffer; frames without symbols print "?".
    const int wanted = qBound(1, maxFrames + 1, 64);
    const int count = backtrace(frames, wanted);
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
    QStringList lines;
    // Frame 0 is this function.
    for (int i = 1; i < count; ++i) {
        lines << (symbols ? QString::fromLocal8Bit(symbols.get()[i]) : QStringLiteral("?"));
    }
    return lines.join(QLatin1String(" <- "));
}

} // namespace corvane
