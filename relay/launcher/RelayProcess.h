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

// The real relay binary on a free loopback port, with its data in `dataDir`.
class RelayProcess {
public:
    RelayProcess(std::filesystem::path dataDir, std::vector<std::string> extraArgs = {});
    ~RelayProcess();
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &readyLine() const { return readyLine_; }

    // SIGKILL, no chance to flush anything.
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
    pid_t pid_ = -1;
    unsigned short port_ = 0;
    std::string readyLine_;
};

} // namespace corvane::relay
