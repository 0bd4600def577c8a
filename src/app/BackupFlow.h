#pragma once

#include "SecretClipboard.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace corvane {

class ClientSession;
class S;

// The backup page and the recovery dialog: the phrase of the identity in
// use, copying it (cleared from the clipboard after a minute), and recovery
// from words and a password, which asks before it replaces another account
// and then tells the relay the recovered identity.
class BackupFlow : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Backup)
    QML_SINGLETON
    // The 12 words once shown; empty before, after forgetPhrase() and when
    // there are none to show.
    Q_PROPERTY(QStringList words READ words NOTIFY phraseChanged)
    // Why no words can be shown (an identity made without a recovery seed,
    // no crypto library); empty otherwise.
    Q_PROPERTY(QString problem READ problem NOTIFY phraseChanged)
    // A recovery is being installed.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

public:
    BackupFlow(ClientSession &session, S &texts, QObject *parent = nullptr);
    static BackupFlow *create(QQmlEngine *, QJSEngine *);

    QStringList words() const { return m_words; }
    QString problem() const { return m_problem; }
    bool busy() const { return m_busy; }

    // Derives the phrase of the identity in use.
    Q_INVOKABLE void showPhrase();
    // Drops the words from memory (the page closed).
    Q_INVOKABLE void forgetPhrase();
    // Puts the words, separated by single spaces, on the clipboard.
    Q_INVOKABLE void copyPhrase();

    // Rebuilds the identity from the words (split at any run of blanks) and
    // the password as typed. Ends in recovered(), failed(message), or, when
    // the words belong to another account than the one here,
    // replaceAsked(question), answered by replaceAccount() or keepAccount().
    Q_INVOKABLE void recover(const QString &wordsText, const QString &password);
    Q_INVOKABLE void replaceAccount();
    Q_INVOKABLE void keepAccount();

    // What keeps a copied phrase on the clipboard for a while (tests shorten
    // its lifetime and watch it expire).
    SecretClipboard &secretClipboard() { return m_clipboard; }

Q_SIGNALS:
    void phraseChanged();
    void busyChanged();
    void replaceAsked(const QString &question);
    void recovered();
    void failed(const QString &message);

private:
    struct Keys {
        QString x25519Public, x25519Secret, ed25519Public, ed25519Secret;
    };
    QCoro::Task<> install(Keys keys, bool replacing);
    void setBusy(bool busy);

    ClientSession &m_session;
    S &m_texts;
    QStringList m_words;
    QString m_problem;
    bool m_busy = false;
    // Keys recovered for another account, waiting for the user's answer.
    std::optional<Keys> m_pending;
    SecretClipboard m_clipboard;
};

} // namespace corvane
