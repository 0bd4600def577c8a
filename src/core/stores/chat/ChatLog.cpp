/*
 * Writes the chat store's log lines under the "ChatNotifier" tag, and logs a caught exception's
 * text followed by the current stack trace.
 */
#include "stores/chat/ChatLog.h"
#include "stores/chat/ErrorText.h"

#include "logging/Log.h"
#include "logging/StackTrace.h"

namespace corvane {

void chatLog(const QString &line)
{
    log(QStringLiteral("ChatNotifier"), line);
}

void chatLogCaught(const QString &what, const std::exception &e)
{
    chatLog(what + errorText(e));
    chatLog(QStringLiteral("ERROR stack: ") + stackTrace());
}

} // namespace corvane
