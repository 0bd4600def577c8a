/*
 * Uses a self-pipe: the signal handler writes one byte into one end of a socket pair, and a
 * QSocketNotifier on the other end wakes the event loop, drains the bytes and calls
 * QCoreApplication::quit. The pair is global because a handler cannot reach an object.
 */
#include "QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane {
namespace {

// Written by the handler, read on the event loop; a signal handler may only
// call what is async-signal-safe.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // The socket is nonblocking, so a full buffer drops the byte instead of blocking the handler;
    // one pending byte is enough to quit.
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

QuitOnSignal::QuitOnSignal(QObject *parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
        // Without the socket pair no handlers are installed, and the signals keep their earlier
        // behaviour.
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [] {
        char bytes[16];
        // Reads until nothing is left, so several signals lead to one wake-up.
        while (::read(g_signalPipe[1], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Default handlers are restored before the sockets close, so no handler writes to a closed
// descriptor.
QuitOnSignal::~QuitOnSignal()
{
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    for (int &fd : g_signalPipe) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
}

} // namespace corvane
