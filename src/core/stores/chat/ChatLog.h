#pragma once

#include <QString>

#include <exception>

namespace corvane {

// A line of the chat store's log, whichever of its parts writes it:
// "[ChatNotifier] line".
void chatLog(const QString &line);
// An error nothing expected: `what` and its text, then the stack.
void chatLogCaught(const QString &what, const std::exception &e);

} // namespace corvane
