// Load generator for corvane-relay on loopback.
//
// Starts the real relay binary in a scratch directory, registers 200 signed
// users in 100 pairs, connects all 200 WebSockets and then:
//   1. saturated: every user posts 1 KiB messages to its partner as fast as the
//      relay answers; every received frame is acknowledged ("delivered"), the
//      frames received since the last acknowledgement in one "/ack/batch".
//   2. paced: the same at 1,000 messages/s in total.
//   3. echo: 200 WebSockets to the relay's benchmark echo endpoint, 1 KiB
//      frames ping-ponged, through the same server stack.
// Prints relayed messages/s, post-to-frame latency p50/p99 and the relay's CPU
// time per phase. Bounded: each phase runs for a fixed few seconds. Then the
// relayed phases again against a relay serving HTTPS and WSS (a certificate
// made for the run), and the cost of TLS against the plain figures.
//
// With --cluster, instead of the TLS runs: the relayed phases against two
// relay nodes sharing a PostgreSQL store and a Redis bus (servers of the run's
// own, PostgreSQL flushing every commit), once with every pair of users on one
// node (half the pairs on each) and once with the partners on different nodes,
// next to the single SQLite node of the same run.
//
//   bench_relay [--seconds N] [--sync full|normal] [--signing ahead|live] [--cluster]
// With --signing ahead (the default) the load generator signs each phase's
// requests before the phase starts, so that its own Ed25519 signing does not
// compete with the relay for the machine's cores; "live" signs each request
// as it is sent.
#include "launcher/ClusterServers.h"
#include "launcher/RelayProcess.h"
#include "auth/SigningText.h"

#include "protocol/Hex.h"
#include "protocol/RequestSignature.h"
#include "protocol/WireMessage.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using corvane::protocol::Json;

namespace {

constexpr int kUsers = 200;
constexpr std::size_t kPayloadBytes = 1024;

// user + system CPU seconds of this load generator so far
double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::int64_t wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- the relay process -----------------------------------------------------

// The fields of /proc/PID/stat after the command name (index 0 is the state);
// empty when the process is gone.
std::vector<std::string> statFields(const std::filesystem::path &statFile)
{
    std::ifstream in(statFile);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    std::vector<std::string> values;
    if (close == std::string::npos) {
        return values;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    while (fields >> field) {
        values.push_back(field);
    }
    return values;
}

// user + system CPU seconds of a process so far (utime and stime are fields 11 and 12)
double processCpuSeconds(pid_t pid)
{
    auto values = statFields("/proc/" + std::to_string(pid) + "/stat");
    if (values.size() < 13) {
        return 0;
    }
    return (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes a process has caused to be written to storage so far ("write_bytes"
// of /proc/PID/io: disk writes, not socket traffic).
double processDiskWrittenBytes(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(io, line)) {
        if (line.starts_with("write_bytes:")) {
            return std::stod(line.substr(12));
        }
    }
    return 0;
}

// A loopback port nobody listens on just now.
unsigned short freePort()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// One sample of the relay's /metrics, 0 when absent.
double scrapeMetric(unsigned short port, const std::string &series)
{
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> request{http::verb::get, "/metrics", 11};
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        const std::string &text = response.body();
        const auto at = text.find("\n" + series + " ");
        if (at != std::string::npos) {
            return std::stod(text.substr(at + series.size() + 2));
        }
    } catch (const std::exception &) {
    }
    return 0;
}

// A figure summed over a process and its children (a PostgreSQL server and its backends)
template <typename PerProcess>
double sumOverProcessTree(pid_t parent, PerProcess perProcess)
{
    double total = perProcess(parent);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        auto values = statFields(entry.path() / "stat");
        if (values.size() > 12 && values[1] == std::to_string(parent)) { // field 1 is the parent's pid
            total += perProcess(static_cast<pid_t>(std::stol(name)));
        }
    }
    return total;
}

double processTreeCpuSeconds(pid_t parent)
{
    return sumOverProcessTree(parent, processCpuSeconds);
}

// The relay under load: the same launcher the relay tests use, with limits
// opened wide and the echo endpoint switched on.
struct Relay {
    corvane::relay::TempDir dir;
    std::optional<corvane::relay::RelayProcess> process;
    pid_t pid = -1;
    unsigned short port = 0;
    unsigned short metricsPort = 0;

    void start(const std::string &sync, bool tls, const std::vector<std::string> &extraArgs = {})
    {
        std::vector<std::string> args{"--bench-echo", "--send-rate", "1000000", "--send-burst", "1000000",
                                      "--max-stored-frames", "1000000", "--max-stored-bytes", "100000000000",
                                      "--address-rate", "1000000000", "--address-burst", "1000000000",
                                      "--registrations-per-minute", "1000000", "--registrations-per-address",
                                      "1000000", "--max-connections-per-address", "100000", "--sync", sync};
        if (tls) {
            const std::string command =
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                (dir.path() / "relay.key").string() + " -out " + certificate().string() + " 2>/dev/null";
            if (std::system(command.c_str()) != 0) {
                throw std::runtime_error("openssl could not make the relay's certificate");
            }
            args.insert(args.end(), {"--tls-cert", certificate().string(), "--tls-key",
                                     (dir.path() / "relay.key").string()});
        }
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        metricsPort = freePort();
        args.insert(args.end(), {"--metrics-bind", "127.0.0.1:" + std::to_string(metricsPort)});
        process.emplace(dir.path() / "data", args);
        pid = process->pid();
        port = process->port();
    }

    std::filesystem::path certificate() const { return dir.path() / "relay.pem"; }

    // user + system CPU seconds of the relay so far
    double cpuSeconds() const { return processCpuSeconds(pid); }
    double diskWrittenBytes() const { return processDiskWrittenBytes(pid); }

    // CPU seconds so far of the relay's threads, summed by thread name
    std::map<std::string, double> cpuSecondsByThread() const
    {
        std::map<std::string, double> out;
        const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto open = stat.find('(');
            auto close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 2));
            std::vector<std::string> values;
            std::string field;
            while (fields >> field) {
                values.push_back(field);
            }
            if (values.size() > 12) {
                out[stat.substr(open + 1, close - open - 1)] +=
                    (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
            }
        }
        return out;
    }

    void stop()
    {
        if (process) {
            process->terminate();
            process.reset();
        }
        pid = -1;
    }
};

// Where the users' homes are: one node on SQLite, or two nodes on one
// PostgreSQL store and Redis bus with each pair of partners on one node (half
// the pairs on each node) or on different nodes.
enum class Topology { single, sameNode, crossNode };

const char *describe(Topology topology)
{
    switch (topology) {
    case Topology::single:
        return "one node, SQLite";
    case Topology::sameNode:
        return "two nodes, partners on one node";
    case Topology::crossNode:
        return "two nodes, partners on different nodes";
    }
    return "";
}

// The servers the two-node runs share: PostgreSQL (a new database per run)
// and Redis.
struct ClusterServers {
    corvane::relay::PostgresServer postgres{true};
    corvane::relay::RedisServer redis;
    double cpuSeconds() const { return processTreeCpuSeconds(postgres.pid()) + processCpuSeconds(redis.pid()); }
    double diskWrittenBytes() const { return sumOverProcessTree(postgres.pid(), processDiskWrittenBytes); }
};

// The relay nodes under load.
struct Deployment {
    std::vector<std::unique_ptr<Relay>> nodes;
    ClusterServers *servers = nullptr;

    void start(Topology topology, const std::string &sync, bool tls, ClusterServers *clusterServers)
    {
        if (topology == Topology::single) {
            nodes.push_back(std::make_unique<Relay>());
            nodes.back()->start(sync, tls);
            return;
        }
        servers = clusterServers;
        const std::vector<std::string> shared{"--store", "postgres:" + servers->postgres.createDatabase(), "--bus",
                                              servers->redis.url()};
        for (int i = 0; i < 2; ++i) {
            nodes.push_back(std::make_unique<Relay>());
            nodes.back()->start(sync, tls, shared);
        }
    }

    // The node user `index` lives on.
    unsigned short homeOf(std::size_t index, Topology topology) const
    {
        switch (topology) {
        case Topology::single:
            return nodes[0]->port;
        case Topology::sameNode:
            return nodes[(index / 2) % 2]->port;
        case Topology::crossNode:
            return nodes[index % 2]->port;
        }
        return 0;
    }

    double cpuSeconds() const
    {
        double total = 0;
        for (const auto &node : nodes) {
            total += node->cpuSeconds();
        }
        return total;
    }

    double diskWrittenBytes() const
    {
        double total = 0;
        for (const auto &node : nodes) {
            total += node->diskWrittenBytes();
        }
        return total;
    }

    // Statements the nodes' stores have sent to PostgreSQL and waited for.
    double databaseRoundTrips() const
    {
        double total = 0;
        for (const auto &node : nodes) {
            total += scrapeMetric(node->metricsPort, "corvane_relay_postgres_round_trips_total");
        }
        return total;
    }

    std::map<std::string, double> cpuSecondsByThread() const
    {
        std::map<std::string, double> total;
        for (const auto &node : nodes) {
            for (const auto &[name, spent] : node->cpuSecondsByThread()) {
                total[name] += spent;
            }
        }
        return total;
    }

    double serverCpuSeconds() const { return servers ? servers->cpuSeconds() : 0.0; }
    double serverDiskWrittenBytes() const { return servers ? servers->diskWrittenBytes() : 0.0; }

    void stop()
    {
        for (auto &node : nodes) {
            node->stop();
        }
    }
};

// ---- users -----------------------------------------------------------------

struct Signature {
    std::int64_t ms = 0; // X-Corvane-Timestamp
    std::array<unsigned char, crypto_sign_BYTES> bytes{};
};

struct User {
    std::string id;
    std::string x25519;
    std::string ed25519;
    std::string sealedCertJson; // the X25519 key as a JSON byte list, as posts carry it
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

    static User make()
    {
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
        User u;
        crypto_sign_keypair(pk.data(), u.secret.data());
        std::array<unsigned char, 32> x{};
        if (crypto_sign_ed25519_pk_to_curve25519(x.data(), pk.data()) != 0) {
            throw std::runtime_error("key conversion failed");
        }
        u.x25519 = corvane::protocol::toHex(std::span<const std::uint8_t>(x.data(), x.size()));
        u.ed25519 = corvane::protocol::toHex(std::span<const std::uint8_t>(pk.data(), pk.size()));
        u.id = u.x25519.substr(0, 8);
        u.sealedCertJson =
            Json(corvane::protocol::bytesToJson(corvane::protocol::textToBytes(u.x25519))).dump();
        return u;
    }

    Signature signature(const std::string &method, const std::string &target, const std::string &body) const
    {
        Signature s;
        s.ms = wallMs();
        std::string text = corvane::relay::requestSigningText(method, target, std::to_string(s.ms), body);
        crypto_sign_detached(s.bytes.data(), nullptr, reinterpret_cast<const unsigned char *>(text.data()),
                             text.size(), secret.data());
        return s;
    }

    template <typename Message>
    void setHeaders(Message &m, const Signature &s) const
    {
        m.set(corvane::protocol::kUserHeader, id);
        m.set(corvane::protocol::kTimestampHeader, std::to_string(s.ms));
        m.set(corvane::protocol::kSignatureHeader,
              corvane::protocol::toHex(std::span<const std::uint8_t>(s.bytes.data(), s.bytes.size())));
    }

    template <typename Message>
    void sign(Message &m, const std::string &method, const std::string &target, const std::string &body) const
    {
        setHeaders(m, signature(method, target, body));
    }
};

// What a user posts as its n-th message to its partner, and what the partner
// acknowledges it with.
std::string messageId(const User &from, std::uint64_t n)
{
    return from.id + "-" + std::to_string(n);
}

std::string sendBody(const User &from, const User &to, std::uint64_t n, const std::string &payload)
{
    return R"({"type":"Message","id":")" + messageId(from, n) + R"(","to":")" + to.id + R"(","from_sealed_cert":)" +
           from.sealedCertJson + R"(,"ciphertext":)" + payload + R"(,"nonce":[],"message_number":)" +
           std::to_string(n + 1) + "}";
}

std::string ackBody(const std::string &id, const User &sender)
{
    return R"({"message_id":")" + id + R"(","receipt_type":"delivered","sender_pk":")" + sender.id + R"("})";
}

// ---- measurements ----------------------------------------------------------

struct Stats {
    std::unordered_map<std::string, Clock::time_point> posted;
    std::vector<double> latenciesMs;
    std::size_t received = 0;
    std::size_t failures = 0;
    std::size_t ackPosts = 0; // "/ack" and "/ack/batch" requests
    std::size_t acked = 0;    // the messages they acknowledged
    bool recording = false;

    void reset()
    {
        posted.clear();
        latenciesMs.clear();
        received = 0;
        failures = 0;
        ackPosts = 0;
        acked = 0;
    }

    double percentile(double p)
    {
        if (latenciesMs.empty()) {
            return 0;
        }
        std::sort(latenciesMs.begin(), latenciesMs.end());
        auto index = static_cast<std::size_t>(p * static_cast<double>(latenciesMs.size() - 1));
        return latenciesMs[index];
    }
};

// ---- the load --------------------------------------------------------------

// The "id" of a message frame, empty for other frames. The relay writes "type"
// and "id" first, so most frames are read without a JSON tree.
std::string messageIdOf(const std::string &frame)
{
    constexpr std::string_view head = R"({"type":"message","id":")";
    if (frame.starts_with(head)) {
        auto end = frame.find('"', head.size());
        if (end != std::string::npos && frame.find('\\', head.size()) > end) {
            return frame.substr(head.size(), end - head.size());
        }
    }
    if (frame.starts_with(R"({"type":"receipt")")) {
        return {};
    }
    auto json = Json::parse(frame, nullptr, false);
    if (!json.is_object() || json.value("type", "") != "message") {
        return {};
    }
    return json.value("id", "");
}

// Stream is beast::tcp_stream (plain HTTP and WS) or TlsStream (HTTPS, WSS).
template <typename Stream>
struct Load {
    asio::io_context &io;
    std::vector<unsigned short> homes; // the node each user posts to and listens on
    ssl::context *tls = nullptr; // TlsStream only
    std::vector<User> &users;
    Stats stats;
    bool running = true;
    bool paced = false;
    std::vector<int> credits; // paced mode: posts each user may make now
    std::vector<std::unique_ptr<asio::steady_timer>> wake;
    std::vector<std::vector<std::string>> ackQueues;
    std::vector<std::unique_ptr<asio::steady_timer>> ackWake;
    std::string payload;
    // Signatures made ahead of a phase: [user][n] for the user's n-th post,
    // and for its acknowledgement of its partner's n-th message. Requests past
    // the end of a table are signed as they go.
    std::vector<std::vector<Signature>> sendSignatures;
    std::vector<std::vector<Signature>> ackSignatures;
    std::vector<std::uint64_t> posted;     // posts each user has made so far
    std::vector<std::uint64_t> signedFrom; // the first post the tables are for
    bool batchAcks = true; // acknowledgements owed together go as one "/ack/batch"
    static constexpr std::size_t kMaxAckBatch = 256;

    Load(asio::io_context &ioContext, std::vector<unsigned short> h, std::vector<User> &u)
        : io(ioContext), homes(std::move(h)), users(u)
    {
        credits.assign(users.size(), 0);
        posted.assign(users.size(), 0);
        signedFrom.assign(users.size(), 0);
        sendSignatures.resize(users.size());
        ackSignatures.resize(users.size());
        ackQueues.resize(users.size());
        for (std::size_t i = 0; i < users.size(); ++i) {
            wake.push_back(std::make_unique<asio::steady_timer>(io));
            ackWake.push_back(std::make_unique<asio::steady_timer>(io));
        }
        Json bytes = Json::array();
        for (std::size_t i = 0; i < kPayloadBytes; ++i) {
            bytes.push_back(static_cast<int>(i % 251));
        }
        payload = bytes.dump();
    }

    // A connection to the node of user `index`.
    asio::awaitable<Stream> open(std::size_t index)
    {
        beast::tcp_stream tcpStream(io);
        co_await tcpStream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), homes[index]),
                                         asio::use_awaitable);
        tcpStream.socket().set_option(tcp::no_delay(true));
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            co_return tcpStream;
        } else {
            Stream stream(std::move(tcpStream), *tls);
            stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
            co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
            co_return stream;
        }
    }

    // The one-use challenge the user's WebSocket upgrade names.
    asio::awaitable<std::string> challenge(Stream &stream, beast::flat_buffer &buffer, const User &user)
    {
        http::request<http::empty_body> req{http::verb::get, "/ws/challenge", 11};
        req.set(http::field::host, "127.0.0.1");
        user.sign(req, "GET", "/ws/challenge", "");
        co_await http::async_write(stream, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        co_return Json::parse(res.body()).value("challenge", std::string());
    }

    // Signs the next `count` posts of every user and their partners'
    // acknowledgements of them, on all cores, before a timed phase: clients
    // sign on their own machines, so here their signing should not take the
    // relay's cores while it is measured.
    void signAhead(std::uint64_t count)
    {
        auto work = [&](std::size_t first, std::size_t step) {
            for (std::size_t i = first; i < users.size(); i += step) {
                const User &me = users[i];
                const User &partner = users[i ^ 1];
                signedFrom[i] = posted[i];
                sendSignatures[i].clear();
                ackSignatures[i ^ 1].clear();
                for (std::uint64_t n = posted[i]; n < posted[i] + count; ++n) {
                    sendSignatures[i].push_back(me.signature("POST", "/send", sendBody(me, partner, n, payload)));
                    ackSignatures[i ^ 1].push_back(
                        partner.signature("POST", "/ack", ackBody(messageId(me, n), me)));
                }
            }
        };
        std::vector<std::thread> threads;
        const std::size_t n = std::max(1u, std::thread::hardware_concurrency());
        for (std::size_t t = 0; t < n; ++t) {
            threads.emplace_back(work, t, n);
        }
        for (auto &t : threads) {
            t.join();
        }
    }

    const Signature *signedAhead(const std::vector<Signature> &table, std::uint64_t first, std::uint64_t n) const
    {
        return n >= first && n - first < table.size() ? &table[n - first] : nullptr;
    }

    // Parameters are references to the caller's locals (never temporaries), so
    // nothing the coroutine frame copies is left to a temporary's lifetime.
    asio::awaitable<int> request(Stream &stream, beast::flat_buffer &buffer, const User &user,
                                 const std::string &target, std::string &body, const Signature *signature = nullptr)
    {
        http::request<http::string_body> req{http::verb::post, target, 11};
        req.set(http::field::host, "127.0.0.1");
        req.set(http::field::content_type, "application/json");
        req.keep_alive(true);
        if (signature) {
            user.setHeaders(req, *signature);
        } else {
            user.sign(req, "POST", target, body);
        }
        req.body() = body;
        req.prepare_payload();
        co_await http::async_write(stream, req, asio::use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        co_return static_cast<int>(res.result_int());
    }

    asio::awaitable<void> poster(std::size_t index)
    {
        auto stream = co_await open(index);
        beast::flat_buffer buffer;
        const User &me = users[index];
        const User &partner = users[index ^ 1];
        const std::string sendTarget = "/send";
        while (running) {
            if (paced) {
                if (credits[index] == 0) {
                    wake[index]->expires_at(Clock::time_point::max());
                    beast::error_code ec;
                    co_await wake[index]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    continue;
                }
                --credits[index];
            }
            const std::uint64_t n = posted[index]++;
            std::string body = sendBody(me, partner, n, payload);
            stats.posted[messageId(me, n)] = Clock::now();
            const Signature *signature = signedAhead(sendSignatures[index], signedFrom[index], n);
            int status = co_await request(stream, buffer, me, sendTarget, body, signature);
            if (status != 200) {
                ++stats.failures;
            }
        }
    }

    // Acknowledges what the receiver took, as the client does: everything
    // received since its last post goes as one "/ack/batch" (one alone, or
    // every one with --acks single, as "/ack" with its signature made ahead).
    asio::awaitable<void> acker(std::size_t index)
    {
        auto stream = co_await open(index);
        beast::flat_buffer buffer;
        const User &me = users[index];
        const User &partner = users[index ^ 1];
        const std::string ackTarget = "/ack";
        const std::string batchTarget = "/ack/batch";
        std::vector<std::string> taken;
        for (;;) {
            if (ackQueues[index].empty()) {
                ackWake[index]->expires_at(Clock::time_point::max());
                beast::error_code ec;
                co_await ackWake[index]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
                if (!running && ackQueues[index].empty()) {
                    co_return;
                }
                continue;
            }
            const std::size_t count = batchAcks ? std::min(ackQueues[index].size(), kMaxAckBatch) : 1;
            taken.assign(std::make_move_iterator(ackQueues[index].begin()),
                         std::make_move_iterator(ackQueues[index].begin() + static_cast<std::ptrdiff_t>(count)));
            ackQueues[index].erase(ackQueues[index].begin(),
                                   ackQueues[index].begin() + static_cast<std::ptrdiff_t>(count));
            ++stats.ackPosts;
            stats.acked += count;
            if (count > 1) {
                std::string body = R"({"acks":[)";
                for (std::size_t i = 0; i < count; ++i) {
                    body += (i ? "," : "") + ackBody(taken[i], partner);
                }
                body += "]}";
                co_await request(stream, buffer, me, batchTarget, body);
                continue;
            }
            std::string body = ackBody(taken.front(), partner);
            const Signature *signature = nullptr;
            if (!ackSignatures[index].empty()) {
                const std::uint64_t n = std::stoull(taken.front().substr(partner.id.size() + 1)); // "<partner>-<n>"
                signature = signedAhead(ackSignatures[index], signedFrom[index ^ 1], n);
            }
            co_await request(stream, buffer, me, ackTarget, body, signature);
        }
    }

    asio::awaitable<void> receiver(std::size_t index)
    {
        const User &me = users[index];
        std::string target;
        {
            auto stream = co_await open(index);
            beast::flat_buffer buffer;
            target = "/ws?user_id=" + me.id + "&challenge=" + co_await challenge(stream, buffer, me);
        }
        websocket::stream<Stream> ws(co_await open(index));
        ws.set_option(websocket::stream_base::decorator(
            [&me, target](websocket::request_type &req) { me.sign(req, "GET", target, ""); }));
        co_await ws.async_handshake("127.0.0.1", target, asio::use_awaitable);
        beast::flat_buffer buffer;
        for (;;) {
            beast::error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            std::string id = messageIdOf(beast::buffers_to_string(buffer.data()));
            buffer.consume(buffer.size());
            if (id.empty()) {
                continue; // receipts for our own messages
            }
            if (auto it = stats.posted.find(id); it != stats.posted.end()) {
                if (stats.recording) {
                    std::chrono::duration<double, std::milli> latency = Clock::now() - it->second;
                    stats.latenciesMs.push_back(latency.count());
                    ++stats.received;
                }
                stats.posted.erase(it);
            }
            ackQueues[index].push_back(std::move(id));
            ackWake[index]->cancel();
        }
    }

    void giveCredit(std::size_t index)
    {
        ++credits[index];
        wake[index]->cancel();
    }
};

struct PhaseResult {
    double seconds = 0;
    std::size_t messages = 0;
    double p50 = 0;
    double p99 = 0;
    double cpuPercent = 0;
    double clientCpuPercent = 0;
    double serverCpuPercent = 0; // PostgreSQL and Redis (two-node runs)
    std::size_t failures = 0;
    double acksPerPost = 0; // messages one acknowledgement request settled, on average
    std::map<std::string, double> cpuSecondsByThread;
    double diskBytes = 0; // written by the relay nodes during the phase
    double roundTrips = 0; // store statements sent to PostgreSQL during the phase
    double serverDiskBytes = 0; // written by PostgreSQL during the phase
    double bytesPerMessage() const { return messages ? diskBytes / static_cast<double>(messages) : 0.0; }
};

void runFor(asio::io_context &io, std::chrono::milliseconds duration)
{
    io.run_for(duration);
}

asio::awaitable<void> echoClient(asio::io_context &io, unsigned short port, bool &running, std::size_t &count)
{
    websocket::stream<beast::tcp_stream> ws(io);
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                       asio::use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/echo", asio::use_awaitable);
    std::string message(kPayloadBytes, 'x');
    beast::flat_buffer buffer;
    while (running) {
        ws.text(true);
        co_await ws.async_write(asio::buffer(message), asio::use_awaitable);
        co_await ws.async_read(buffer, asio::use_awaitable);
        buffer.consume(buffer.size());
        ++count;
    }
}

void print(const char *name, const PhaseResult &r)
{
    std::printf("%-24s %8.0f msg/s  p50 %7.2f ms  p99 %7.2f ms  relay CPU %4.0f%% (%4.0f us/msg)  load generator CPU "
                "%4.0f%%  disk %5.1f KiB/msg  %4.1f acks/post  (%zu msgs, %zu failed, %.1f s)\n",
                name, static_cast<double>(r.messages) / r.seconds, r.p50, r.p99, r.cpuPercent,
                r.messages ? 1e4 * r.cpuPercent * r.seconds / static_cast<double>(r.messages) : 0.0,
                r.clientCpuPercent, r.bytesPerMessage() / 1024, r.acksPerPost, r.messages, r.failures, r.seconds);
}

void printWithServers(const char *name, const PhaseResult &r)
{
    const double serverUsPerMessage =
        r.messages ? 1e4 * r.serverCpuPercent * r.seconds / static_cast<double>(r.messages) : 0.0;
    std::printf("%-44s %7.0f msg/s  p50 %7.2f ms  p99 %7.2f ms  relay CPU %4.0f%%  PostgreSQL+Redis CPU %4.0f%% "
                "(%4.0f us/msg)  disk %5.1f KiB/msg  store round trips %4.1f/msg  (%zu msgs, %zu failed)\n",
                name, static_cast<double>(r.messages) / r.seconds, r.p50, r.p99, r.cpuPercent, r.serverCpuPercent,
                serverUsPerMessage,
                r.messages ? (r.diskBytes + r.serverDiskBytes) / 1024 / static_cast<double>(r.messages) : 0.0,
                r.messages ? r.roundTrips / static_cast<double>(r.messages) : 0.0, r.messages, r.failures);
}

} // namespace

struct SuiteResult {
    PhaseResult saturated;
    PhaseResult paced;
    PhaseResult echo;
};

// Registers the users, opens their sockets and runs the phases against
// relays of its own, in the clear or over TLS: one node, or two sharing the
// cluster servers.
template <typename Stream>
std::optional<SuiteResult> runSuite(int seconds, const std::string &sync, bool signAhead,
                                    Topology topology = Topology::single, ClusterServers *servers = nullptr,
                                    bool batchAcks = true)
{
    const bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
    Deployment deployment;
    deployment.start(topology, sync, tls, servers);
    Relay &relay = *deployment.nodes.front();
    std::printf("corvane-relay on 127.0.0.1:%u (%s; %s), %d users in %d pairs, %zu-byte payloads, sync=%s, "
                "signing=%s\n",
                relay.port, describe(topology), tls ? "HTTPS and WSS" : "plain HTTP and WS", kUsers, kUsers / 2,
                kPayloadBytes, sync.c_str(), signAhead ? "ahead" : "live");
    ssl::context tlsContext(ssl::context::tls_client);
    if (tls) {
        tlsContext.load_verify_file(relay.certificate().string());
        tlsContext.set_verify_mode(ssl::verify_peer);
    }

    // One thread runs every connection of the load (signing ahead touches no
    // I/O), so the io_context can go without its locks.
    asio::io_context io(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
    std::vector<User> users;
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(User::make());
    }
    std::vector<unsigned short> homes;
    for (std::size_t i = 0; i < users.size(); ++i) {
        homes.push_back(deployment.homeOf(i, topology));
    }
    Load<Stream> load(io, homes, users);
    load.tls = &tlsContext;
    load.batchAcks = batchAcks;

    // Register everyone and open every WebSocket.
    std::size_t registered = 0;
    for (std::size_t i = 0; i < users.size(); ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto stream = co_await load.open(i);
            beast::flat_buffer buffer;
            Json json = {{"user_id", users[i].id}, {"x25519_public_key", users[i].x25519},
                         {"ed25519_public_key", users[i].ed25519}};
            std::string body = json.dump();
            const std::string target = "/register/identity";
            if (co_await load.request(stream, buffer, users[i], target, body) == 200) {
                ++registered;
            }
        }, asio::detached);
    }
    io.run();
    io.restart();
    if (registered != users.size()) {
        std::fprintf(stderr, "only %zu of %zu users registered\n", registered, users.size());
        deployment.stop();
        return std::nullopt;
    }
    for (std::size_t i = 0; i < users.size(); ++i) {
        asio::co_spawn(io, load.receiver(i), asio::detached);
        asio::co_spawn(io, load.acker(i), asio::detached);
    }
    // Every socket open before the phases start (TLS handshakes take a while on a busy machine).
    runFor(io, std::chrono::milliseconds(tls ? 4000 : 500));

    auto phase = [&](auto start, std::chrono::milliseconds duration) {
        load.stats.reset();
        load.stats.recording = true;
        double cpu0 = deployment.cpuSeconds();
        auto threads0 = deployment.cpuSecondsByThread();
        double servers0 = deployment.serverCpuSeconds();
        double disk0 = deployment.diskWrittenBytes();
        double trips0 = deployment.databaseRoundTrips();
        double serverDisk0 = deployment.serverDiskWrittenBytes();
        double self0 = selfCpuSeconds();
        auto t0 = Clock::now();
        start();
        runFor(io, duration);
        std::chrono::duration<double> elapsed = Clock::now() - t0;
        double cpu1 = deployment.cpuSeconds();
        auto threads1 = deployment.cpuSecondsByThread();
        double servers1 = deployment.serverCpuSeconds();
        double disk1 = deployment.diskWrittenBytes();
        double trips1 = deployment.databaseRoundTrips();
        double serverDisk1 = deployment.serverDiskWrittenBytes();
        load.stats.recording = false;
        PhaseResult r;
        r.seconds = elapsed.count();
        r.messages = load.stats.received;
        r.p50 = load.stats.percentile(0.50);
        r.p99 = load.stats.percentile(0.99);
        r.cpuPercent = 100.0 * (cpu1 - cpu0) / r.seconds;
        r.clientCpuPercent = 100.0 * (selfCpuSeconds() - self0) / r.seconds;
        r.serverCpuPercent = 100.0 * (servers1 - servers0) / r.seconds;
        r.failures = load.stats.failures;
        r.acksPerPost = load.stats.ackPosts ? static_cast<double>(load.stats.acked) /
                                                  static_cast<double>(load.stats.ackPosts)
                                            : 0.0;
        r.diskBytes = disk1 - disk0;
        r.roundTrips = trips1 - trips0;
        r.serverDiskBytes = serverDisk1 - serverDisk0;
        for (const auto &[name, spent] : threads1) {
            r.cpuSecondsByThread[name] = spent - threads0[name];
        }
        return r;
    };
    const auto duration = std::chrono::milliseconds(seconds * 1000);

    // 1. saturated (signed ahead for up to 12,000 messages/s)
    if (signAhead) {
        load.signAhead(static_cast<std::uint64_t>(60 * seconds));
    }
    auto saturated = phase(
        [&] {
            for (std::size_t i = 0; i < users.size(); ++i) {
                asio::co_spawn(io, load.poster(i), asio::detached);
            }
        },
        duration);
    // Let the posters finish their last request and drain.
    load.running = false;
    runFor(io, std::chrono::milliseconds(1500));

    // 2. paced at 1,000 messages/s
    if (signAhead) {
        load.signAhead(static_cast<std::uint64_t>(6 * seconds + 10));
    }
    load.running = true;
    load.paced = true;
    asio::steady_timer pacer(io);
    std::size_t next = 0;
    std::function<void()> tick = [&] {
        if (!load.running) {
            return;
        }
        for (int k = 0; k < 10; ++k) { // 10 messages every 10 ms
            load.giveCredit(next);
            next = (next + 1) % users.size();
        }
        pacer.expires_after(std::chrono::milliseconds(10));
        pacer.async_wait([&](beast::error_code ec) {
            if (!ec) {
                tick();
            }
        });
    };
    auto pacedResult = phase(
        [&] {
            for (std::size_t i = 0; i < users.size(); ++i) {
                asio::co_spawn(io, load.poster(i), asio::detached);
            }
            tick();
        },
        duration);
    load.running = false;
    pacer.cancel();
    for (std::size_t i = 0; i < users.size(); ++i) {
        load.wake[i]->cancel();
    }
    runFor(io, std::chrono::milliseconds(1500));

    // 3. raw WebSocket echo through the same server stack (plain only)
    SuiteResult result{saturated, pacedResult, {}};
    if (tls || topology != Topology::single) {
        io.stop();
        deployment.stop();
        return result;
    }
    bool echoRunning = true;
    std::size_t echoed = 0;
    double cpu0 = relay.cpuSeconds();
    double self0 = selfCpuSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < kUsers; ++i) {
        asio::co_spawn(io, echoClient(io, relay.port, echoRunning, echoed), asio::detached);
    }
    runFor(io, duration);
    std::chrono::duration<double> echoElapsed = Clock::now() - t0;
    PhaseResult echo;
    echo.seconds = echoElapsed.count();
    echo.messages = echoed;
    echo.cpuPercent = 100.0 * (relay.cpuSeconds() - cpu0) / echo.seconds;
    echo.clientCpuPercent = 100.0 * (selfCpuSeconds() - self0) / echo.seconds;
    echoRunning = false;

    result.echo = echo;
    io.stop();
    deployment.stop();
    return result;
}

int main(int argc, char **argv)
{
    int seconds = 8;
    std::string sync = "full";
    std::string signing = "ahead";
    std::string acks = "batch";
    bool cluster = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        const bool hasValue = i + 1 < argc;
        if (flag == "--seconds" && hasValue) {
            seconds = std::max(1, std::min(60, std::stoi(argv[++i])));
        } else if (flag == "--sync" && hasValue) {
            sync = argv[++i];
        } else if (flag == "--signing" && hasValue) {
            signing = argv[++i];
        } else if (flag == "--acks" && hasValue) {
            acks = argv[++i];
        } else if (flag == "--cluster") {
            cluster = true;
        } else {
            std::fprintf(stderr, "usage: bench_relay [--seconds N] [--sync full|normal] [--signing ahead|live] "
                                 "[--acks batch|single] [--cluster]\n");
            return 2;
        }
    }
    const bool signAhead = signing != "live";
    const bool batchAcks = acks != "single";
    if (sodium_init() < 0) {
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (cluster) {
        if (auto why = corvane::relay::clusterServersMissing(); !why.empty()) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        auto single = runSuite<beast::tcp_stream>(seconds, sync, signAhead);
        ClusterServers servers;
        auto same = runSuite<beast::tcp_stream>(seconds, sync, signAhead, Topology::sameNode, &servers);
        auto cross = runSuite<beast::tcp_stream>(seconds, sync, signAhead, Topology::crossNode, &servers);
        if (!single || !same || !cross) {
            return 1;
        }
        std::printf("\n");
        printWithServers("one node (SQLite), saturated", single->saturated);
        printWithServers("one node (SQLite), paced 1000/s", single->paced);
        printWithServers("two nodes, same-node pairs, saturated", same->saturated);
        printWithServers("two nodes, same-node pairs, paced 1000/s", same->paced);
        printWithServers("two nodes, cross-node pairs, saturated", cross->saturated);
        printWithServers("two nodes, cross-node pairs, paced 1000/s", cross->paced);
        std::printf("(relay CPU is both nodes together; PostgreSQL flushes every commit (fsync on), as SQLite does\n"
                    " with --sync %s; everything, load generator included, on %ld cores)\n",
                    sync.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
        return 0;
    }

    auto plain = runSuite<beast::tcp_stream>(seconds, sync, signAhead, Topology::single, nullptr, batchAcks);
    auto secure = runSuite<TlsStream>(seconds, sync, signAhead, Topology::single, nullptr, batchAcks);
    if (!plain || !secure) {
        return 1;
    }
    const PhaseResult &saturated = plain->saturated;
    const PhaseResult &echo = plain->echo;
    std::printf("\n");
    print("relayed, saturated", saturated);
    print("relayed, paced 1000/s", plain->paced);
    print("WebSocket echo (1 KiB)", echo);
    print("TLS relayed, saturated", secure->saturated);
    print("TLS relayed, paced", secure->paced);
    double relayedRate = static_cast<double>(saturated.messages) / saturated.seconds;
    double echoRate = static_cast<double>(echo.messages) / echo.seconds;
    std::printf("relayed / echo ratio: %.3f\n", echoRate > 0 ? relayedRate / echoRate : 0.0);
    if (saturated.messages > 0) {
        std::printf("relay CPU per relayed message, saturated:");
        for (const auto &[name, spent] : saturated.cpuSecondsByThread) {
            std::printf("  %s %.0f us", name.c_str(), 1e6 * spent / static_cast<double>(saturated.messages));
        }
        std::printf("\n");
    }
    std::printf("(each relayed message is a signed POST /send answered after a durable commit, a pushed frame,\n"
                " a signed POST /ack or its share of a signed POST /ack/batch, and a pushed receipt; the relay\n"
                " checks every signature; CPU figures are percent of one core, on %ld cores%s)\n",
                sysconf(_SC_NPROCESSORS_ONLN),
                signAhead ? "; the load generator signed its requests before each phase, as clients sign on their "
                            "own machines"
                          : "");

    const double plainRate = static_cast<double>(saturated.messages) / saturated.seconds;
    const double tlsRate = static_cast<double>(secure->saturated.messages) / secure->saturated.seconds;
    std::printf("TLS cost, saturated: %.1f%% fewer msg/s (%.0f vs %.0f), p99 %.2f ms vs %.2f ms; paced p99 %.2f ms vs "
                "%.2f ms\n",
                plainRate > 0 ? 100.0 * (plainRate - tlsRate) / plainRate : 0.0, tlsRate, plainRate,
                secure->saturated.p99, saturated.p99, secure->paced.p99, plain->paced.p99);
    return 0;
}
