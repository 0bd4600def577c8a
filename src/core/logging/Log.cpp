/*
 * Formats "[component] message" lines and passes each to a replaceable sink kept behind a mutex,
 * or to qDebug when none is set; keyPrefix and loggable shorten and escape values before they go
 * into a line.
 */
#include "logging/Log.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

namespace corvane {
namespace {

struct SinkHolder {
    QMutex mutex;
    LogSink sink;
};

SinkHolder &holder()
{
    static SinkHolder h;
    return h;
}

} // namespace

void log(const QString &component, const QString &message)
{
    const QString line = QLatin1Char('[') + component + QLatin1String("] ") + message;
    LogSink sink;
    {
        QMutexLocker lock(&holder().mutex);
        // The sink is copied under the lock and called after release, so a sink that itself logs
        // or swaps the sink cannot deadlock on the non-recursive mutex.
        sink = holder().sink;
    }
    if (sink) {
        sink(line);
    } else {
        qDebug().noquote() << line;
    }
}

QString keyPrefix(const QString &key)
{
    return key.left(12);
}

QString loggable(const QString &value, qsizetype maxLength)
{
    QString out;
    // The value is cut before escaping, so the result can exceed maxLength: with the default 40, a
    // 45-character value keeps 40 characters, each possibly expanded (a newline becomes "\n"),
    // plus "...".
    const QString cut = value.left(maxLength);
    out.reserve(cut.size());
    for (const QChar c : cut) {
        const char16_t u = c.unicode();
        if (u == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (u == u'\n') {
            out += QStringLiteral("\\n");
        } else if (u == u'\r') {
            out += QStringLiteral("\\r");
        } else if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else if (u < 0x100) {
            out += QStringLiteral("\\x%1").arg(unsigned(u), 2, 16, QLatin1Char('0'));
        } else {
            out += QStringLiteral("\\u%1").arg(unsigned(u), 4, 16, QLatin1Char('0'));
        }
    }
    if (value.size() > maxLength) {
        out += QStringLiteral("...");
    }
    return out;
}

LogSink setLogSink(LogSink sink)
{
    QMutexLocker lock(&holder().mutex);
    std::swap(holder().sink, sink);
    return sink;
}

} // namespace corvane
