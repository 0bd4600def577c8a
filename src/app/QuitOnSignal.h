#pragma once

#include <QObject>

class QSocketNotifier;

namespace corvane {

// Turns SIGTERM and SIGINT (a desktop session ending, a service manager, a
// Ctrl+C in a terminal) into a normal quit of the application, so that what
// is on its way to the disk gets there before the program ends. One per
// program: the signal handler writes to a pipe that this object reads.
class QuitOnSignal : public QObject {
public:
    explicit QuitOnSignal(QObject *parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace corvane
