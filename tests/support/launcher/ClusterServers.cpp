/*
 * Runs private PostgreSQL and Redis servers as child processes for the tests. Each server takes a
 * loopback port chosen once, is started with `spawn` writing its output to a log in its own
 * `TempDir`, and is polled with a real client connection until it answers, exits, or 30 seconds
 * pass; on failure the log goes into the exception. `stop` signals the process, waits up to 5
 * seconds, then kills it; `start` reuses the same port and data. Under root, PostgreSQL runs as
 * "nobody", after its directory is handed to that user.
 */
#include "launcher/ClusterServers.h"

#include <hiredis/hiredis.h>
#include <pqxx/pqxx>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane::relay {

namespace {

// Fixed install paths; `clusterServersMissing` checks these same binaries.
const std::filesystem::path kPostgresBin = "/usr/lib/postgresql/15/bin";
const std::filesystem::path kRedisServer = "/usr/bin/redis-server";

// With `sin_port` left at zero the kernel picks a port on bind; `getsockname` reads it back and
// the socket is closed, so the number is returned unbound.
unsigned short freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// PostgreSQL refuses to run as root: under root the server and initdb run as "nobody".
const passwd *unprivilegedUser()
{
    // Null means the servers run as the current user.
    return geteuid() == 0 ? getpwnam("nobody") : nullptr;
}

// The root must change owner (else throw); entries below it are changed on a best-effort basis,
// their failures ignored.
void chownTree(const std::filesystem::path &root, const passwd *user)
{
    if (!user) {
        return;
    }
    if (::chown(root.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("chown failed: " + root.string());
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        (void)::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
    }
}

// Starts a program with its output in `log`, as `user` when given; dies with the test program.
pid_t spawn(std::vector<std::string> args, const std::filesystem::path &log, const passwd *user)
{
    // The child redirects output, drops privileges and execs; `args` is taken by value so `data()`
    // yields the writable `char *` that `execv` wants.
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // When the log cannot be opened the child keeps the parent's stdout and stderr.
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            ::close(out);
        }
        // The group must change first: once the uid is no longer root, `setgid` is refused. Exit
        // 126 marks a failed switch, 127 a failed exec.
        if (user && (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) {
            _exit(126);
        }
        // Set after the uid change, since Linux clears the parent-death signal when credentials
        // change.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char *> argv;
        for (auto &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // `execv` does no PATH search, so `args[0]` must be a full path.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// The pid check keeps `kill` away from 0 and -1, which target whole process groups. Polls 200
// times at 25 ms (5 s) before SIGKILL and a blocking reap.
void stopProcess(pid_t pid, int signal)
{
    if (pid <= 0) {
        return;
    }
    ::kill(pid, signal);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::kill(pid, SIGKILL);
    waitFor(pid);
}

std::string readFile(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A process that exits while not ready is reaped here by `waitpid` and reported with its log.
template <typename Ready>
void waitUntilReady(pid_t pid, const std::filesystem::path &log, const char *what, Ready ready)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (waitpid(pid, nullptr, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(std::string(what) + " did not start:\n" + readFile(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// No password: the cluster is created with trust authentication.
std::string adminConninfo(unsigned short port, const std::string &db = "postgres")
{
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres dbname=" + db;
}

} // namespace

// Reports the first binary that is absent or not executable; an empty string means all three are
// there.
std::string clusterServersMissing()
{
    for (const auto &binary : {kPostgresBin / "initdb", kPostgresBin / "postgres", kRedisServer}) {
        if (::access(binary.c_str(), X_OK) != 0) {
            return binary.string() + " is missing: run scripts/bootstrap to install PostgreSQL 15 and Redis";
        }
    }
    return {};
}

// Creates the cluster with superuser "postgres", trust auth and no syncing into "data", then picks
// the port that every later `start` reuses.
PostgresServer::PostgresServer(bool durable) : durable_(durable)
{
    const passwd *user = unprivilegedUser();
    chownTree(dir_.path(), user);
    const auto data = dir_.path() / "data";
    const auto log = dir_.path() / "postgres.log";
    pid_t initdb = spawn({(kPostgresBin / "initdb").string(), "-D", data.string(), "-U", "postgres",
                          "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"},
                         log, user);
    int status = waitFor(initdb);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("initdb failed:\n" + readFile(log));
    }
    port_ = freePort();
    start();
}

void PostgresServer::start()
{
    const auto data = dir_.path() / "data";
    const auto log = dir_.path() / "postgres.log";
    std::vector<std::string> args{(kPostgresBin / "postgres").string(), "-D", data.string(), "-p",
                                  std::to_string(port_), "-c", "listen_addresses=127.0.0.1", "-c",
                                  "unix_socket_directories=", "-c", "max_connections=100"};
    if (!durable_) {
        // Durability of the test server itself is not under test: no flushes.
        args.insert(args.end(), {"-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off"});
    }
    pid_ = spawn(args, log, unprivilegedUser());
    // Ready means an admin connection to the "postgres" database succeeds.
    waitUntilReady(pid_, log, "PostgreSQL", [&] {
        try {
            pqxx::connection probe(adminConninfo(port_));
            return true;
        } catch (const std::exception &) {
            return false;
        }
    });
}

void PostgresServer::stop()
{
    // SIGINT is PostgreSQL's fast shutdown: open transactions are aborted and clients
    // disconnected. Resetting `pid_` makes a second `stop` (e.g. from the destructor) do nothing.
    stopProcess(pid_, SIGINT); // fast shutdown
    pid_ = -1;
}

PostgresServer::~PostgresServer()
{
    stop();
}

std::string PostgresServer::createDatabase()
{
    // Names count up per server (relay_test_1, relay_test_2, …); the counter survives
    // `stop`/`start`, and the databases persist in the cluster.
    const std::string name = "relay_test_" + std::to_string(++databases_);
    pqxx::connection admin(adminConninfo(port_));
    pqxx::nontransaction tx(admin);
    tx.exec("CREATE DATABASE " + name);
    return adminConninfo(port_, name);
}

PostgresServer &PostgresServer::shared()
{
    // Built on the first call, destroyed at program exit.
    static PostgresServer server;
    return server;
}

RedisServer::RedisServer() : port_(freePort())
{
    start();
}

RedisServer::~RedisServer()
{
    stop();
}

void RedisServer::start()
{
    const auto log = dir_.path() / "redis.log";
    // `--save ""` and `--appendonly no` turn off both kinds of persistence, so a restart comes
    // back empty.
    pid_ = spawn({kRedisServer.string(), "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                  "--appendonly", "no", "--dir", dir_.path().string()},
                 log, nullptr);
    waitUntilReady(pid_, log, "Redis", [&] {
        // Ready means a TCP connect with a one-second timeout yields a context without error;
        // `redisFree` releases it either way.
        timeval timeout{1, 0};
        std::unique_ptr<redisContext, void (*)(redisContext *)> c(
            redisConnectWithTimeout("127.0.0.1", port_, timeout), redisFree);
        return c && c->err == 0;
    });
}

void RedisServer::stop()
{
    stopProcess(pid_, SIGTERM);
    pid_ = -1;
}

} // namespace corvane::relay
