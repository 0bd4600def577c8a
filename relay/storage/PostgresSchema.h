#pragma once

#include <pqxx/connection>

#include <stdexcept>
#include <string>

namespace corvane::relay {

// The database holds a schema newer than this relay knows: an operator's
// mistake (an older relay started on a newer cluster), never passing by itself.
class SchemaTooNew : public std::runtime_error {
public:
    explicit SchemaTooNew(const std::string &what) : std::runtime_error(what) {}
};

// The schema version this build writes.
int postgresSchemaVersion();

// Creates the relay's tables, or brings an older schema up to date, in one
// transaction under an advisory lock (nodes starting together take turns).
// Cheap when the schema is current. Throws SchemaTooNew for a newer schema.
// `upTo` stops at an older version (to test the upgrade from it).
void migrateSchema(pqxx::connection &connection, int upTo = postgresSchemaVersion());

} // namespace corvane::relay
