#pragma once

#include "RelayProcess.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iosfwd>
#include <memory>
#include <optional>

// Readable Qt strings in gtest's failure messages.
void PrintTo(const QString &value, std::ostream *os);
void PrintTo(const QStringList &value, std::ostream *os);

namespace corvane::e2e {

// What one corvane-cli run left behind.
struct CliRun {
    QString commandLine;
    int exitCode = -1; // -1: crashed or did not finish in time
    QString out;
    QString err;

    // Standard output split into lines, without the empty ones.
    QStringList lines() const;
    QStringList errorLines() const;
    // Every stdout line read as a JSON object; a line that is not one fails
    // the calling test.
    QList<QJsonObject> jsonLines() const;
};

// gtest prints a failing run with its command line and both streams.
void PrintTo(const CliRun &run, std::ostream *os);

// The run succeeded quietly: exit 0 and nothing on stderr.
::testing::AssertionResult quietSuccess(const CliRun &run);
// The run failed with status 1 and exactly one line on stderr.
::testing::AssertionResult failedWithOneLine(const CliRun &run);

// Which relay a profile talks to.
enum class Relay { live, unreachable };

// One client: a profile directory and the relay it uses.
class CliProfile {
public:
    CliProfile(QString dir, const test::RelayProcess &relay);

    const QString &dir() const { return _dir; }
    // The same profile, its commands run as the user `uid` (through setpriv):
    // a user whose writes file permissions can refuse, as root's cannot.
    CliProfile asUser(unsigned uid) const;

    CliRun run(const QStringList &args, const QByteArray &input = {}, Relay relay = Relay::live) const;
    // Starts a command and leaves it running; finish() collects it.
    class Running;
    std::unique_ptr<Running> start(const QStringList &args) const;

    // Shortcuts for the steps every conversation needs; each expects success.
    QString registerAs(const QString &name) const;
    QString invite() const;
    QString add(const QString &name, const QString &keyOrString) const;
    QJsonObject whoami() const;
    QList<QJsonObject> chats() const;
    QJsonObject chat(const QString &chatId) const;
    QList<QJsonObject> messages(const QString &chatId) const;

private:
    QStringList fullArgs(const QStringList &args, Relay relay) const;

    QString _dir;
    const test::RelayProcess &_relay;
    std::optional<unsigned> _uid;
};

class CliProfile::Running {
public:
    explicit Running(const QStringList &args, std::optional<unsigned> uid = std::nullopt);
    ~Running();
    // Waits for the command to end on its own (it is killed after timeoutMs).
    CliRun finish(int timeoutMs = 60000);
    // Whether it has ended already.
    bool hasEnded();

private:
    QProcess _process;
    QString _commandLine;
};

// A relay and a folder for profiles, per test.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    CliProfile profile(const QString &name) const;

    test::RelayProcess relay;
    QTemporaryDir root;
};

// Alice and Bob, registered, each with the other's invite added.
class CliPairTest : public CliTest {
protected:
    void SetUp() override;

    std::optional<CliProfile> alice;
    std::optional<CliProfile> bob;
    // Each user id is also the id of the chat with that user.
    QString aliceId;
    QString bobId;
};

} // namespace corvane::e2e
