#include "storage/StorageWorker.h"

#include "metrics/Metrics.h"
#include "log/LogText.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <vector>

namespace corvane::relay {

namespace {

// How long the storage goes without work before it tidies up.
constexpr auto kIdleAfter = std::chrono::seconds(1);

} // namespace

StorageWorker::StorageWorker(std::unique_ptr<Storage> storage, std::size_t maxBatch, Metrics *metrics)
    : storage_(std::move(storage)), metrics_(metrics),
      worker_("relay-storage", maxBatch,
              {.runBatch = [this](std::deque<Job> &jobs) { runBatch(jobs); },
               .refuse =
                   [](Job &job) {
                       if (job.done) {
                           job.done(std::make_exception_ptr(std::runtime_error("storage is shut down")));
                       } else {
                           spdlog::warn("storage is shut down: a background storage job was dropped");
                       }
                   },
               .nextWake =
                   [this] {
                       return busySinceIdle_ ? lastBatch_ + kIdleAfter
                                             : JobQueueWorker<Job>::Clock::now() + std::chrono::hours(1);
                   }})
{
}

StorageWorker::~StorageWorker()
{
    stop();
}

void StorageWorker::stop()
{
    worker_.stop();
}

// A failure the backend recognises (a full disk, a storage that cannot be
// used just now) becomes a StorageError the API answers with; `seen` keeps
// the first one of the batch.
std::exception_ptr StorageWorker::describe(std::exception_ptr error, std::optional<StorageError::Kind> &seen) const
{
    try {
        std::rethrow_exception(error);
    } catch (const StorageError &e) {
        seen = seen ? seen : std::optional(e.kind());
        return error;
    } catch (const std::exception &e) {
        auto kind = storage_->kindOf(e);
        if (!kind) {
            return error;
        }
        seen = seen ? seen : kind;
        return std::make_exception_ptr(StorageError(*kind, e.what()));
    } catch (...) {
        return error;
    }
}

void StorageWorker::maintain(bool idle)
{
    try {
        storage_->maintain(idle);
    } catch (const std::exception &e) {
        spdlog::warn("storage housekeeping failed: {}", loggableError(e.what()));
    }
}

void StorageWorker::runInUnits(std::deque<Job> &jobs, std::vector<std::exception_ptr> &errors,
                               std::optional<StorageError::Kind> &seen)
{
    storage_->beginBatch();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        storage_->beginUnit();
        try {
            jobs[i].work(*storage_);
            storage_->endUnit();
        } catch (...) {
            errors[i] = describe(std::current_exception(), seen);
            storage_->abortUnit();
        }
    }
    storage_->commitBatch();
}

// The work of a batch goes straight into its transaction. A piece that fails
// takes the transaction with it: it keeps its error, and the rest run again
// in a new transaction (their results of the first run are replaced). Each
// piece runs to the end of a transaction that is committed at most once.
void StorageWorker::runWithoutUnits(std::deque<Job> &jobs, std::vector<std::exception_ptr> &errors,
                                    std::optional<StorageError::Kind> &seen)
{
    for (;;) {
        storage_->beginBatch();
        bool failed = false;
        for (std::size_t i = 0; i < jobs.size() && !failed; ++i) {
            if (errors[i]) {
                continue;
            }
            try {
                jobs[i].work(*storage_);
            } catch (...) {
                errors[i] = describe(std::current_exception(), seen);
                failed = true;
            }
        }
        if (!failed) {
            storage_->commitBatch();
            return;
        }
        storage_->abortBatch();
    }
}

void StorageWorker::runBatch(std::deque<Job> &jobs)
{
    if (jobs.empty()) {
        busySinceIdle_ = false;
        maintain(true);
        return;
    }
    const auto started = JobQueueWorker<Job>::Clock::now();
    std::vector<std::exception_ptr> errors(jobs.size());
    std::optional<StorageError::Kind> seen;
    try {
        if (storage_->unitsAreCheap()) {
            runInUnits(jobs, errors, seen);
        } else {
            runWithoutUnits(jobs, errors, seen);
        }
    } catch (const std::exception &e) {
        spdlog::error("storage batch of {} failed: {}", jobs.size(), loggableError(e.what()));
        auto failure = describe(std::current_exception(), seen);
        try {
            storage_->abortBatch();
        } catch (const std::exception &rollbackError) {
            spdlog::error("storage rollback failed: {}", loggableError(rollbackError.what()));
        }
        // A unit that failed for want of space can take the whole transaction
        // with it (SQLite rolls back by itself); the rest then failed for
        // the same reason, whatever the follow-up error says.
        if (seen) {
            failure = std::make_exception_ptr(StorageError(*seen, e.what()));
        }
        for (auto &error : errors) {
            if (!error) {
                error = failure;
            }
        }
    }
    busySinceIdle_ = true;
    lastBatch_ = JobQueueWorker<Job>::Clock::now();
    if (metrics_) {
        metrics_->countBatch(jobs.size(), lastBatch_ - started);
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].done) {
            jobs[i].done(errors[i]);
        } else if (errors[i]) {
            try {
                std::rethrow_exception(errors[i]);
            } catch (const std::exception &e) {
                spdlog::error("background storage job failed: {}", loggableError(e.what()));
            }
        }
    }
    // After the answers: a checkpoint past the log's limit delays nobody.
    maintain(false);
}

} // namespace corvane::relay
