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

LogSink setLogSink(LogSink sink)
{
    QMutexLocker lock(&holder().mutex);
    std::swap(holder().sink, sink);
    return sink;
}

} // namespace corvane
