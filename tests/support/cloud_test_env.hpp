#pragma once
// Databases for the cloud tests: a fresh SQLite file, or a fresh database in a throw-away PostgreSQL
// cluster that the first PostgreSQL test starts (initdb into a temporary folder, a unix socket in it) and the
// end of the test run removes.
#include <memory>
#include <string>

#include "cloud/db.hpp"

namespace kovira::testing {

// A migrated, empty cloud database of the engine, removed again when the object goes.
class CloudTestDb {
public:
    explicit CloudTestDb(cloud::Engine engine);
    ~CloudTestDb();
    CloudTestDb(const CloudTestDb&) = delete;
    CloudTestDb& operator=(const CloudTestDb&) = delete;

    const std::string& url() const { return url_; }
    // SQLite: the database file; PostgreSQL: empty.
    const std::string& file() const { return file_; }
    cloud::Engine engine() const { return engine_; }

private:
    cloud::Engine engine_;
    std::string url_, file_, dir_, pgName_;
};

// Why the PostgreSQL cluster could not be started; empty when it runs.
std::string postgresProblem();

inline const char* engineName(cloud::Engine e) { return e == cloud::Engine::Sqlite ? "Sqlite" : "Postgres"; }

}  // namespace kovira::testing
