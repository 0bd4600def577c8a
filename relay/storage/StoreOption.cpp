/*
 * Turns the --store text into a backend and a target, names the store for the log without its
 * connection string, and opens the matching Storage. parse or sqliteIn builds the option, and open
 * is called on it afterwards.
 */
#include "storage/StoreOption.h"

#include "storage/PostgresStorage.h"
#include "storage/SqliteStorage.h"

#include <stdexcept>

namespace corvane::relay {

StoreOption StoreOption::parse(std::string_view text)
{
    auto colon = text.find(':');
    // A missing colon or nothing after it is refused: "sqlite:" has its colon at index 6 of 7
    // characters, so colon + 1 equals the size.
    if (colon == std::string_view::npos || colon + 1 == text.size()) {
        throw std::invalid_argument("expected sqlite:PATH or postgres:CONNINFO");
    }
    auto scheme = text.substr(0, colon);
    StoreOption option;
    option.target = std::string(text.substr(colon + 1));
    if (scheme == "sqlite") {
        option.backend = Backend::sqlite;
    } else if (scheme == "postgres") {
        option.backend = Backend::postgres;
    } else {
        throw std::invalid_argument("unknown store \"" + std::string(scheme) + "\": expected sqlite or postgres");
    }
    return option;
}

StoreOption StoreOption::sqliteIn(const std::filesystem::path &dataDir)
{
    return StoreOption{Backend::sqlite, (dataDir / "relay.db").string()};
}

std::string StoreOption::describe() const
{
    return backend == Backend::sqlite ? "SQLite file " + target : std::string("PostgreSQL");
}

std::unique_ptr<Storage> StoreOption::open(bool fullSync, std::int64_t walLimitBytes) const
{
    if (backend == Backend::postgres) {
        return std::make_unique<PostgresStorage>(target);
    }
    std::filesystem::path file(target);
    // Only a path with a folder part needs folders made before SQLite opens the file; a bare name
    // like relay.db opens in the current directory.
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path());
    }
    return std::make_unique<SqliteStorage>(file, fullSync, walLimitBytes);
}

} // namespace corvane::relay
