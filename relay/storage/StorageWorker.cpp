#include "storage/StorageWorker.h"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <vector>

namespace corvane::relay {

StorageWorker::StorageWorker(std::unique_ptr<Storage> storage, std::size_t maxBatch)
    : storage_(std::move(storage)),
      worker_("relay-storage", maxBatch,
              {.runBatch = [this](std::deque<Job> &jobs) { runBatch(jobs); },
               .refuse =
                   [](Job &job) {
                       if (job.done) {
                           job.done(std::make_exception_ptr(std::runtime_error("storage is shut down")));
                       } else {
                           spdlog::warn("storage is shut down: a background storage job was dropped");
                       }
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

void StorageWorker::runBatch(std::deque<Job> &jobs)
{
    std::vector<std::exception_ptr> errors(jobs.size());
    std::optional<StorageError::Kind> seen;
    try {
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
    } catch (const std::exception &e) {
        spdlog::error("storage batch of {} failed: {}", jobs.size(), e.what());
        auto failure = describe(std::current_exception(), seen);
        try {
            storage_->abortBatch();
        } catch (const std::exception &rollbackError) {
            spdlog::error("storage rollback failed: {}", rollbackError.what());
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
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].done) {
            jobs[i].done(errors[i]);
        } else if (errors[i]) {
            try {
                std::rethrow_exception(errors[i]);
            } catch (const std::exception &e) {
                spdlog::error("background storage job failed: {}", e.what());
            }
        }
    }
}

} // namespace corvane::relay
