/*
 * Runs corvane-cli as one child process per command against the test's own relay, and captures the
 * exit code and both output streams in a CliRun. The gtest helpers and PrintTo overloads print a
 * failed run as a readable transcript: the command line, the exit code, stdout and stderr.
 * CliProfile puts --profile and --relay before every command. Its run blocks until the process
 * ends and closes stdin first, while start leaves the process running in a Running until finish
 * collects it. CliTest starts the relay with its rate limits opened wide and places profile
 * directories in a temporary folder, and CliPairTest builds two linked users on top of it. Every
 * child process gets a D-Bus address that points at no socket.
 */
#include "CliHarness.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonParseError>

#include <iostream>

// Wraps the text in double quotes so empty or space-padded strings can be seen in gtest output.
void PrintTo(const QString &value, std::ostream *os)
{
    *os << '"' << value.toStdString() << '"';
}

void PrintTo(const QStringList &value, std::ostream *os)
{
    *os << '{';
    for (qsizetype i = 0; i < value.size(); ++i) {
        *os << (i ? ", " : "");
        PrintTo(value[i], os);
    }
    *os << '}';
}

namespace corvane::e2e {
namespace {

// A blocking run that takes longer than 60 seconds is killed and reported with exit code -1.
constexpr int kRunTimeoutMs = 60000;

QString cliBinary()
{
    // CORVANE_CLI_BINARY must expand to a string literal, as QStringLiteral requires.
    return QStringLiteral(CORVANE_CLI_BINARY);
}

// No test may reach the developer's keyring: without a session bus the
// stores keep their key in the profile.
QProcessEnvironment cliEnvironment()
{
    // Keeps the whole environment and overrides only the bus address, so no child process can
    // reach a session bus.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/corvane-e2e-bus"));
    return env;
}

// Builds a command line for display only. Empty arguments or arguments with spaces are wrapped in
// single quotes, so add with an empty name shows as corvane-cli ... add '' <key>.
QString quoted(const QStringList &args)
{
    QStringList parts{QStringLiteral("corvane-cli")};
    for (const QString &arg : args) {
        parts << (arg.isEmpty() || arg.contains(u' ') ? u'\'' + arg + u'\'' : arg);
    }
    return parts.join(u' ');
}

// With a uid, the process runs through setpriv with the real and effective uid and gid set to that
// number and the supplementary groups cleared. "--" ends setpriv's own options so the CLI
// arguments reach corvane-cli unchanged.
void startProcess(QProcess &process, const QStringList &args, std::optional<unsigned> uid = std::nullopt)
{
    process.setProcessEnvironment(cliEnvironment());
    // Keeps stdout and stderr apart, so CliRun can check out and err separately.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (uid) {
        const QString id = QString::number(*uid);
        process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=") + id,
                                                             QStringLiteral("--regid=") + id,
                                                             QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                                             cliBinary()} +
                                                     args);
        return;
    }
    process.start(cliBinary(), args);
}

CliRun collect(QProcess &process, const QString &commandLine, int timeoutMs)
{
    CliRun run;
    run.commandLine = commandLine;
    // A process that does not end in time is killed and given up to 5 seconds to be reaped.
    // Timeouts and crashes both give exit code -1, which no success or failure check accepts.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        run.exitCode = -1;
    } else {
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // Read after the process has ended, so all output it produced is collected.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

QStringList CliRun::lines() const
{
    // SkipEmptyParts drops the empty piece after the final newline and any blank lines; "a\n\nb\n"
    // gives {"a", "b"}.
    return out.split(u'\n', Qt::SkipEmptyParts);
}

QStringList CliRun::errorLines() const
{
    return err.split(u'\n', Qt::SkipEmptyParts);
}

QList<QJsonObject> CliRun::jsonLines() const
{
    QList<QJsonObject> objects;
    for (const QString &line : lines()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        // A line that is not a JSON object records a non-fatal failure and still appends an empty
        // object, so indexes keep matching lines().
        EXPECT_TRUE(doc.isObject()) << "not a JSON object: " << line.toStdString() << " ("
                                    << error.errorString().toStdString() << ")";
        objects.append(doc.object());
    }
    return objects;
}

void PrintTo(const CliRun &run, std::ostream *os)
{
    *os << "\n$ " << run.commandLine.toStdString() << "\nexit " << run.exitCode << "\n--- stdout\n"
        << run.out.toStdString() << "--- stderr\n"
        << run.err.toStdString() << "---";
}

::testing::AssertionResult quietSuccess(const CliRun &run)
{
    // Any stderr output, even a warning, counts as a failure.
    if (run.exitCode == 0 && run.err.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << ::testing::PrintToString(run);
}

::testing::AssertionResult failedWithOneLine(const CliRun &run)
{
    // errorLines skips empty lines, so the endsWith check is what requires that single line to end
    // with a newline.
    if (run.exitCode == 1 && run.errorLines().size() == 1 && run.err.endsWith(u'\n')) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << ::testing::PrintToString(run);
}

// Keeps only a reference to the relay, so the RelayProcess must outlive the profile; CliTest owns
// both.
CliProfile::CliProfile(QString dir, const test::RelayProcess &relay) : _dir(std::move(dir)), _relay(relay) {}

CliProfile CliProfile::asUser(unsigned uid) const
{
    // The copy keeps the same directory and relay reference; only the uid changes.
    CliProfile other(*this);
    other._uid = uid;
    return other;
}

QStringList CliProfile::fullArgs(const QStringList &args, Relay relay) const
{
    // Port 1 on loopback: nothing listens there.
    const QString address = relay == Relay::live ? QStringLiteral("127.0.0.1:%1").arg(_relay.port())
                                                 : QStringLiteral("127.0.0.1:1");
    // Global options come before the command's own arguments.
    return QStringList{QStringLiteral("--profile"), _dir, QStringLiteral("--relay"), address} + args;
}

CliRun CliProfile::run(const QStringList &args, const QByteArray &input, Relay relay) const
{
    const QStringList all = fullArgs(args, relay);
    QProcess process;
    startProcess(process, all, _uid);
    // Stdin is written only if the process started within 10 seconds. It is then closed, so a
    // command that reads stdin, such as recover, sees end-of-file.
    if (process.waitForStarted(10000)) {
        if (!input.isEmpty()) {
            process.write(input);
        }
        process.closeWriteChannel();
    }
    return collect(process, quoted(all), kRunTimeoutMs);
}

std::unique_ptr<CliProfile::Running> CliProfile::start(const QStringList &args) const
{
    // A started command always talks to the live relay.
    return std::make_unique<Running>(fullArgs(args, Relay::live), _uid);
}

CliProfile::Running::Running(const QStringList &args, std::optional<unsigned> uid) : _commandLine(quoted(args))
{
    startProcess(_process, args, uid);
    // Stdin is closed straight away, since a running command is given no input.
    _process.waitForStarted(10000);
    _process.closeWriteChannel();
}

CliProfile::Running::~Running()
{
    // A test that stops before finish() still leaves no process behind.
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

CliRun CliProfile::Running::finish(int timeoutMs)
{
    return collect(_process, _commandLine, timeoutMs);
}

bool CliProfile::Running::hasEnded()
{
    // waitForFinished(0) gives QProcess a chance to take in an exit that has happened but has not
    // yet been noticed.
    return _process.state() == QProcess::NotRunning || _process.waitForFinished(0);
}

QString CliProfile::registerAs(const QString &name) const
{
    // Expects a single stdout line, the new user id, and returns it trimmed. The checks are
    // non-fatal, so on failure the caller gets whatever was printed.
    const CliRun run = this->run({QStringLiteral("register"), name});
    EXPECT_TRUE(quietSuccess(run));
    EXPECT_EQ(run.lines().size(), 1) << ::testing::PrintToString(run);
    return run.out.trimmed();
}

QString CliProfile::invite() const
{
    const CliRun run = this->run({QStringLiteral("invite")});
    EXPECT_TRUE(quietSuccess(run));
    return run.out.trimmed();
}

QString CliProfile::add(const QString &name, const QString &keyOrString) const
{
    const CliRun run = this->run({QStringLiteral("add"), name, keyOrString});
    EXPECT_TRUE(quietSuccess(run));
    return run.out.trimmed();
}

QJsonObject CliProfile::whoami() const
{
    const CliRun run = this->run({QStringLiteral("whoami")});
    EXPECT_TRUE(quietSuccess(run));
    const QList<QJsonObject> objects = run.jsonLines();
    EXPECT_EQ(objects.size(), 1) << ::testing::PrintToString(run);
    return objects.value(0);
}

QList<QJsonObject> CliProfile::chats() const
{
    const CliRun run = this->run({QStringLiteral("chats")});
    EXPECT_TRUE(quietSuccess(run));
    return run.jsonLines();
}

QJsonObject CliProfile::chat(const QString &chatId) const
{
    // A linear search through the chats output; if nothing matches, a failure is recorded and an
    // empty object is returned.
    for (const QJsonObject &chat : chats()) {
        if (chat.value(QStringLiteral("id")).toString() == chatId) {
            return chat;
        }
    }
    ADD_FAILURE() << "no chat " << chatId.toStdString() << " in " << _dir.toStdString();
    return {};
}

QList<QJsonObject> CliProfile::messages(const QString &chatId) const
{
    const CliRun run = this->run({QStringLiteral("messages"), chatId});
    EXPECT_TRUE(quietSuccess(run));
    return run.jsonLines();
}

void CliTest::SetUp()
{
    // CORVANE_RELAY_BINARY is a string literal pasted onto the message.
    ASSERT_TRUE(test::RelayProcess::available()) << "no relay binary at " CORVANE_RELAY_BINARY;
    ASSERT_TRUE(root.isValid());
    // Each corvane-cli run makes several signed requests, and these tests run
    // it far faster than a person would: the relay's per-user and per-address
    // limits are opened wide here (the relay's own tests check them).
    relay.extraArgs = {QStringLiteral("--send-rate"),    QStringLiteral("1000"),
                       QStringLiteral("--send-burst"),   QStringLiteral("100000"),
                       QStringLiteral("--address-rate"), QStringLiteral("1000"),
                       QStringLiteral("--address-burst"), QStringLiteral("100000")};
    // Without a running relay, every profile command would fail, so SetUp stops here.
    ASSERT_TRUE(relay.start()) << relay.lastError().toStdString();
}

void CliTest::TearDown()
{
    // The relay's log is printed only when the test has failed.
    if (HasFailure()) {
        std::cerr << "relay log:\n" << relay.log().toStdString() << std::endl;
    }
}

CliProfile CliTest::profile(const QString &name) const
{
    // Only builds the path under the temporary folder; nothing is created on disk here.
    return CliProfile(QDir(root.path()).filePath(name), relay);
}

void CliPairTest::SetUp()
{
    CliTest::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    alice.emplace(profile(QStringLiteral("alice")));
    bob.emplace(profile(QStringLiteral("bob")));
    aliceId = alice->registerAs(QStringLiteral("Alice"));
    bobId = bob->registerAs(QStringLiteral("Bob"));
    // Stops SetUp before the adds if registration failed, since they would run with empty ids.
    ASSERT_FALSE(HasFailure());
    // An empty name takes the one in the invite.
    ASSERT_EQ(alice->add(QString(), bob->invite()), bobId);
    // The same exchange in the other direction, so each side has a chat with the other.
    ASSERT_EQ(bob->add(QString(), alice->invite()), aliceId);
}

} // namespace corvane::e2e
