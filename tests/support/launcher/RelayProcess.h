#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::relay {

// A scratch directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The real relay binary on a loopback port, with its data in `dataDir`:
// started by the constructor, which returns once the relay says it listens
// (and throws when it exits first). `port` 0 takes a free one; with a
// `logFile` the relay's log lines are appended there.
class RelayProcess {
public:
    RelayProcess(std::filesystem::path dataDir, std::vector<std::string> extraArgs = {}, unsigned short port = 0,
                 std::filesystem::path logFile = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &readyLine() const { return readyLine_; }

    // SIGKILL, no chance to flush anything. Nothing when it is not running.
    void kill();
    // SIGTERM; the exit status.
    int terminate();
    // Starts again on the same data directory (on a new free port).
    void restart();

private:
    void start();
    int wait();

    std::filesystem::path dataDir_;
    std::vector<std::string> extraArgs_;
    unsigned short firstPort_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string readyLine_;
};

} // namespace corvane::relay
