#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class ClientSession;
class S;

// The registration screen's sequence: timed progress steps, then the account
// is created, its identity registered with the relay (signed) and the chat
// store taken online. When creating the account fails, the flow shows the
// error and becomes usable again.
class RegistrationFlow : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Registration)
    QML_SINGLETON
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY stateChanged)
    // The current step's text; empty before the first step.
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    // Why the last attempt failed; empty when it did not.
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)

public:
    RegistrationFlow(ClientSession &session, S &texts, QObject *parent = nullptr);
    static RegistrationFlow *create(QQmlEngine *, QJSEngine *);

    bool busy() const { return m_busy; }
    double progress() const { return m_progress; }
    QString statusText() const { return m_status; }
    QString errorText() const { return m_error; }

    // Starts the sequence with the trimmed name; a blank name does nothing,
    // and so does a call while one runs.
    Q_INVOKABLE void start(const QString &displayName);

    // The pauses between the steps (shortened by tests).
    void setStepPause(int milliseconds) { m_stepPause = milliseconds; }

Q_SIGNALS:
    void stateChanged();
    // The account exists and the relay steps have run.
    void finished();

private:
    QCoro::Task<> run(QString name);
    void show(const QString &status, double progress);

    ClientSession &m_session;
    S &m_texts;
    bool m_busy = false;
    double m_progress = 0;
    QString m_status;
    QString m_error;
    int m_stepPause = 300;
};

} // namespace corvane
