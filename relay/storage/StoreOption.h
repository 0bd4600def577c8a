#pragma once

#include "storage/Storage.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::relay {

// Where the relay keeps its state, as given to --store: "sqlite:PATH" (a
// database file) or "postgres:CONNINFO" (a libpq connection string or URI).
struct StoreOption {
    enum class Backend { sqlite, postgres };
    Backend backend = Backend::sqlite;
    std::string target;

    // Throws std::invalid_argument with a message for the user on bad input.
    static StoreOption parse(std::string_view text);
    // The default: the SQLite file in the data directory.
    static StoreOption sqliteIn(const std::filesystem::path &dataDir);

    // A name for the log that leaves out the connection string (it may hold a password).
    std::string describe() const;
    // `walLimitBytes`: SQLite's write-ahead log is cut back past it.
    std::unique_ptr<Storage> open(bool fullSync, std::int64_t walLimitBytes) const;
};

} // namespace corvane::relay
