/*
 * Starts the relay binary as a child and learns its actual port from the first line it writes to
 * stdout through a pipe. `start` blocks until that line arrives and throws if the relay exits
 * first; `kill`, `terminate` and `restart` go through `wait`, which reaps the child and sets
 * `pid_` to -1, so stopping twice does nothing. `TempDir` gives each test a directory created on
 * construction and removed on destruction.
 */
#include "launcher/RelayProcess.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#ifndef CORVANE_RELAY_BINARY
#error "CORVANE_RELAY_BINARY must name the relay binary"
#endif

namespace corvane::relay {

TempDir::TempDir()
{
    // `mkdtemp` replaces the X's in place and creates the directory with mode 0700.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-relay-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error-code overload keeps removal failures from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

RelayProcess::RelayProcess(std::filesystem::path dataDir, std::vector<std::string> extraArgs, unsigned short port,
                           std::filesystem::path logFile)
    : dataDir_(std::move(dataDir)), extraArgs_(std::move(extraArgs)), firstPort_(port), logFile_(std::move(logFile))
{
    start();
}

RelayProcess::~RelayProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

void RelayProcess::start()
{
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // CORVANE_RELAY_UNDER_TEST runs another build of the relay (comparing builds).
    const char *binary = std::getenv("CORVANE_RELAY_UNDER_TEST");
    // A restart takes a new free port; the first start the one asked for.
    const unsigned short port = std::exchange(firstPort_, 0);
    std::vector<std::string> args = {binary && *binary ? binary : CORVANE_RELAY_BINARY,
                                     "--port", std::to_string(port),
                                     "--data-dir", dataDir_.string(), "--log-level", "warn"};
    args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (!logFile_.empty()) {
            // The log descriptor is close-on-exec, so only its stderr copy survives `execv`;
            // without a log file stderr is inherited.
            const int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0) {
                dup2(log, STDERR_FILENO);
            }
        }
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // With the parent's write end closed, `fgets` sees end-of-file once the child exits without
    // printing.
    close(fds[1]);
    FILE *out = fdopen(fds[0], "r");
    char line[256] = {};
    bool got = fgets(line, sizeof line, out) != nullptr;
    fclose(out); // the relay prints nothing else to stdout
    if (!got) {
        wait();
        throw std::runtime_error("relay exited before it was ready");
    }
    readyLine_ = line;
    // The port is what follows the last colon: a line ending in ":41234\n" gives 41234 (`stoi`
    // stops at the newline).
    auto colon = readyLine_.rfind(':');
    port_ = static_cast<unsigned short>(std::stoi(readyLine_.substr(colon + 1)));
}

int RelayProcess::wait()
{
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
}

void RelayProcess::kill()
{
    // Never kill(-1, ...): that would reach every process of the user.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    wait();
}

// Returns the exit code only for a normal exit; -1 when killed by a signal or not running.
int RelayProcess::terminate()
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RelayProcess::restart()
{
    // Any running relay is SIGKILLed first, so the restart finds its data directory as a crash
    // left it.
    if (pid_ > 0) {
        kill();
    }
    start();
}

} // namespace corvane::relay
