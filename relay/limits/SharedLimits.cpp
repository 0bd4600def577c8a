#include "limits/SharedLimits.h"
#include "log/LogText.h"

#include "storage/PostgresSchema.h"
#include "storage/StorageUnavailable.h"

#include <pqxx/pqxx>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

namespace corvane::relay {

namespace {

constexpr std::size_t kMaxBatch = 4096;
constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr std::chrono::seconds kHousekeepingEvery{10};
// The first 16 bytes of a signature name it (see ReplayCache).
constexpr std::size_t kSignatureKeyDigits = 32;

// Lists travel as one text parameter each, split by the server: keys hold
// neither commas nor anything else that would need quoting.
std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items) {
        if (!out.empty()) {
            out += ',';
        }
        out += item;
    }
    return out;
}

// One statement settles a batch of checks. The signatures not seen before
// are remembered (sorted, so that nodes inserting at once lock in the same
// order); then each bucket spends up to as many tokens as the batch's checks
// want of it, counting only checks without a signature ("-") or with one just
// remembered (a replay spends nobody's tokens), after refilling it for the
// time since it was last touched (the database's clock, the same for every
// node). `granted` is how many it gave; a new bucket starts full. The rows
// come back as ('s', signature) for each signature taken and ('b', bucket,
// granted, tokens) for each bucket.
constexpr const char *kSettle = R"sql(
WITH fresh AS (
    INSERT INTO seen_signatures (signature, expires_ms)
    SELECT s, e FROM unnest(string_to_array($1, ','), string_to_array($2, ',')::bigint[]) AS t(s, e)
    ORDER BY s ON CONFLICT DO NOTHING RETURNING signature),
wanted AS (
    SELECT t.bucket, MAX(t.rate) AS rate, MAX(t.burst) AS burst, COUNT(*)::int AS wanted
    FROM unnest(string_to_array($3, ','), string_to_array($4, ',')::float8[], string_to_array($5, ',')::float8[],
                string_to_array($6, ',')) AS t(bucket, rate, burst, signature)
    WHERE t.signature = '-' OR t.signature IN (SELECT signature FROM fresh)
    GROUP BY t.bucket),
spent AS (
    INSERT INTO rate_buckets AS b (bucket, rate, burst, tokens, granted, updated_ms)
    SELECT t.bucket, t.rate, t.burst, t.burst - LEAST(t.wanted, FLOOR(t.burst)), LEAST(t.wanted, FLOOR(t.burst)), n.ms
    FROM wanted AS t, (SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::bigint AS ms) AS n
    ORDER BY t.bucket
    ON CONFLICT (bucket) DO UPDATE SET
        granted = LEAST(EXCLUDED.granted, FLOOR(LEAST(EXCLUDED.burst,
            b.tokens + GREATEST(0, EXCLUDED.updated_ms - b.updated_ms) * EXCLUDED.rate / 1000.0))),
        tokens = LEAST(EXCLUDED.burst,
                       b.tokens + GREATEST(0, EXCLUDED.updated_ms - b.updated_ms) * EXCLUDED.rate / 1000.0)
            - LEAST(EXCLUDED.granted, FLOOR(LEAST(EXCLUDED.burst,
                b.tokens + GREATEST(0, EXCLUDED.updated_ms - b.updated_ms) * EXCLUDED.rate / 1000.0))),
        updated_ms = GREATEST(b.updated_ms, EXCLUDED.updated_ms),
        rate = EXCLUDED.rate,
        burst = EXCLUDED.burst
    RETURNING b.bucket, b.granted, b.tokens)
SELECT 's', signature, 0, 0::float8 FROM fresh
UNION ALL SELECT 'b', bucket, granted, tokens FROM spent
)sql";

constexpr const char *kExpireSignatures = "DELETE FROM seen_signatures WHERE expires_ms < $1";
// A bucket that has had time to fill up again is the same as no bucket.
constexpr const char *kForgetFullBuckets =
    "DELETE FROM rate_buckets WHERE tokens + GREATEST(0, (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::bigint "
    "- updated_ms) * rate / 1000.0 >= burst";

std::int64_t wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string signatureKey(const std::string &hex)
{
    std::string key = hex.substr(0, kSignatureKeyDigits);
    for (char &c : key) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

std::string bucketName(SharedLimits::Bucket bucket, const std::string &key)
{
    std::string safe = key;
    std::replace(safe.begin(), safe.end(), ',', '_');
    switch (bucket) {
    case SharedLimits::Bucket::address:
        return "a " + safe;
    case SharedLimits::Bucket::user:
        return "u " + safe;
    case SharedLimits::Bucket::bundleFetch:
        return "f " + safe;
    case SharedLimits::Bucket::registrationByAddress:
        return "r " + safe;
    case SharedLimits::Bucket::registrations:
        return "R";
    }
    return "?";
}

std::string number(double value)
{
    return fmt::format("{}", value);
}

} // namespace

struct SharedLimits::Session {
    pqxx::connection connection;
    explicit Session(const std::string &conninfo) : connection(conninfo) {}
};

SharedLimits::SharedLimits(std::string conninfo, const RelayConfig &config)
    : conninfo_(std::move(conninfo)), config_(config),
      worker_("relay-limits", kMaxBatch,
              {.runBatch = [this](std::deque<Job> &batch) { runBatch(batch); },
               .refuse =
                   [](Job &job) {
                       job.done(std::make_exception_ptr(StorageUnavailable("the relay is shutting down")), Verdict{});
                   },
               // Housekeeping is due even while no check comes.
               .nextWake = [this] { return nextHousekeeping_; }})
{
}

SharedLimits::~SharedLimits()
{
    stop();
}

void SharedLimits::stop()
{
    worker_.stop();
}

void SharedLimits::runBatch(std::deque<Job> &batch)
{
    if (batch.empty()) {
        housekeeping();
        return;
    }
    std::exception_ptr error;
    std::vector<Verdict> verdicts;
    try {
        verdicts = settle(batch);
    } catch (...) {
        error = std::current_exception();
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].done(error, error ? Verdict{} : verdicts[i]);
    }
    if (std::chrono::steady_clock::now() >= nextHousekeeping_) {
        housekeeping();
    }
}

SharedLimits::Session &SharedLimits::session()
{
    if (session_ && session_->connection.is_open()) {
        return *session_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) {
        throw StorageUnavailable("the database is unreachable");
    }
    try {
        auto session = std::make_unique<Session>(conninfo_);
        // The tables may be new: whichever connection comes first creates them.
        migrateSchema(session->connection);
        // Another node's request is refused as a replay as soon as this commit
        // is visible, which does not wait for the disk; a database crash may
        // forget the last moment's signatures, the buckets are unlogged anyway.
        session->connection.set_variable("synchronous_commit", "off");
        session->connection.prepare("settle", kSettle);
        session->connection.prepare("expire_signatures", kExpireSignatures);
        session->connection.prepare("forget_full_buckets", kForgetFullBuckets);
        session_ = std::move(session);
    } catch (const std::exception &e) {
        session_.reset();
        backoff_ = std::min(kMaxBackoff, std::max(kFirstBackoff, backoff_ * 2));
        nextAttempt_ = now + backoff_;
        if (!outage_) {
            spdlog::error("shared limits: database unreachable (retrying): {}", loggableError(e.what()));
        }
        outage_ = true;
        throw StorageUnavailable("the database is unreachable");
    }
    if (outage_) {
        spdlog::info("shared limits: database connection restored");
    }
    outage_ = false;
    backoff_ = std::chrono::milliseconds{0};
    return *session_;
}

void SharedLimits::lost(const std::exception &error)
{
    if (!outage_) {
        spdlog::error("shared limits: database connection lost: {}", loggableError(error.what()));
    }
    outage_ = true;
    session_.reset();
    backoff_ = kFirstBackoff;
    nextAttempt_ = std::chrono::steady_clock::now() + backoff_;
}

std::vector<SharedLimits::Verdict> SharedLimits::settle(const std::deque<Job> &jobs)
{
    std::vector<Verdict> verdicts(jobs.size());
    Session &s = session();
    try {
        // Signatures: the first of a batch to name one may take it; later
        // ones in the same batch are replays whatever the database says, and
        // want no tokens.
        std::map<std::string, std::int64_t> candidates;
        std::vector<std::string> keys(jobs.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Check &check = jobs[i].check;
            if (check.signatureHex.empty()) {
                continue;
            }
            keys[i] = signatureKey(check.signatureHex);
            verdicts[i].replayed = !candidates.emplace(keys[i], check.expiresMs).second;
        }
        std::vector<std::string> names, expiries;
        for (const auto &[key, expires] : candidates) {
            names.push_back(key);
            expiries.push_back(std::to_string(expires));
        }
        std::map<std::string, BucketState> buckets;
        std::vector<std::string> takeBuckets, rates, bursts, takeSignatures;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (verdicts[i].replayed) {
                continue;
            }
            for (const auto &take : jobs[i].check.takes) {
                const std::string name = bucketName(take.bucket, take.key);
                const Rule rule = ruleOf(take.bucket);
                buckets[name].rule = rule;
                takeBuckets.push_back(name);
                rates.push_back(number(rule.rate));
                bursts.push_back(number(rule.burst));
                takeSignatures.push_back(keys[i].empty() ? "-" : keys[i]);
            }
        }
        if (names.empty() && takeBuckets.empty()) {
            return verdicts;
        }
        pqxx::nontransaction tx(s.connection);
        auto rows = tx.exec_prepared("settle", joined(names), joined(expiries), joined(takeBuckets), joined(rates),
                                     joined(bursts), joined(takeSignatures));
        std::set<std::string> taken;
        for (const auto &row : rows) {
            if (row[0].as<std::string>() == "s") {
                taken.insert(row[1].as<std::string>());
            } else {
                auto &bucket = buckets[row[1].as<std::string>()];
                bucket.granted = row[2].as<int>();
                bucket.tokens = row[3].as<double>();
            }
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!keys[i].empty() && !verdicts[i].replayed) {
                verdicts[i].replayed = !taken.contains(keys[i]);
            }
        }
        handOut(jobs, buckets, verdicts);
    } catch (const pqxx::broken_connection &e) {
        lost(e);
        throw StorageUnavailable(std::string("the database connection was lost: ") + loggableError(e.what()));
    } catch (const pqxx::failure &e) {
        // A deadlock, a server shutting down, tables that went away: nothing
        // of this batch is known to be settled, so none of it is taken.
        if (!s.connection.is_open()) {
            lost(e);
        } else {
            spdlog::warn("shared limits: a batch of {} checks failed: {}", jobs.size(), loggableError(e.what()));
        }
        throw StorageUnavailable(std::string("the shared limits could not be checked: ") + loggableError(e.what()));
    }
    return verdicts;
}

// The batch's requests get the granted tokens in the order they came.
void SharedLimits::handOut(const std::deque<Job> &jobs, std::map<std::string, BucketState> &buckets,
                           std::vector<Verdict> &verdicts) const
{
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (verdicts[i].replayed) {
            continue;
        }
        for (const auto &take : jobs[i].check.takes) {
            auto &bucket = buckets[bucketName(take.bucket, take.key)];
            if (bucket.granted > 0) {
                --bucket.granted;
                continue;
            }
            const double rate = bucket.rule.rate;
            const double wait = rate > 0 ? (1.0 - bucket.tokens) / rate : 3600.0;
            const int seconds = std::max(1, static_cast<int>(std::ceil(wait)));
            verdicts[i].retryAfter = std::max(verdicts[i].retryAfter.value_or(0), seconds);
        }
    }
}

void SharedLimits::housekeeping()
{
    nextHousekeeping_ = std::chrono::steady_clock::now() + kHousekeepingEvery;
    try {
        Session &s = session();
        pqxx::nontransaction tx(s.connection);
        tx.exec_prepared("expire_signatures", wallMs());
        tx.exec_prepared("forget_full_buckets");
    } catch (const StorageUnavailable &) {
        // Tried again next time.
    } catch (const pqxx::broken_connection &e) {
        lost(e);
    } catch (const std::exception &e) {
        spdlog::warn("shared limits: clearing expired entries failed: {}", loggableError(e.what()));
    }
}

SharedLimits::Rule SharedLimits::ruleOf(Bucket bucket) const
{
    switch (bucket) {
    case Bucket::address:
        return {config_.addressRatePerSecond, config_.addressBurst};
    case Bucket::user:
        return {config_.sendRatePerSecond, config_.sendBurst};
    case Bucket::bundleFetch:
        return {config_.bundleFetchRatePerSecond, config_.bundleFetchBurst};
    case Bucket::registrationByAddress:
        return {config_.registrationsPerAddressPerHour / 3600.0, config_.registrationsPerAddressPerHour};
    case Bucket::registrations:
        return {config_.registrationsPerMinute / 60.0, config_.registrationsPerMinute};
    }
    return {0, 0};
}

} // namespace corvane::relay
