/*
 * Provides cloud test databases of two kinds: a migrated SQLite file in a fresh temporary folder,
 * or a database cloned from a migrated template in one PostgreSQL cluster shared by the whole test
 * process. PgCluster is a lazily built singleton. Its ensure() starts the cluster once under a
 * mutex and keeps either success or the failure text, so later callers get the same answer without
 * a retry. CloudTestDb calls ensure() before createDatabase(), and its destructor drops that
 * database or removes its folder. A gtest global environment calls stop() after the run to shut
 * the server down and delete the cluster folder.
 */
#include "cloud_test_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "cloud/schema.hpp"

namespace kovira::testing {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing six X's in place and creates the folder. On failure the empty
// string is returned, and callers read that as "no folder".
std::string makeTempDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

class PgCluster {
public:
    static PgCluster& instance() {
        static PgCluster cluster;
        return cluster;
    }

    // Starts the cluster on first use; the problem text when it cannot.
    std::string ensure() {
        std::lock_guard lock(mu_);
        // A recorded problem is returned again instead of starting over, so one failed start gives
        // every later PostgreSQL test the same reason.
        if (started_ || !problem_.empty()) return problem_;
        problem_ = start();
        return problem_;
    }

    std::string url(const std::string& db) const {
        // The host parameter names a folder, so the client connects through the unix socket in
        // dir_, and the port only picks the socket file's name. No password is passed because
        // initdb set trust authentication.
        return "postgresql:///" + db + "?host=" + dir_ + "&port=" + std::to_string(kPort) + "&user=postgres";
    }

    std::string createDatabase() {
        // The name joins the process id with an atomic counter, e.g. "t4242_3", so concurrent test
        // processes, and tests within one process, get distinct names.
        std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
        // Cloning kovira_tpl gives each test an already migrated schema without running the
        // migrations again.
        admin().execScript("CREATE DATABASE " + name + " TEMPLATE kovira_tpl");
        return name;
    }
    void dropDatabase(const std::string& name) {
        // Errors are swallowed because this runs from CloudTestDb's destructor. WITH (FORCE) ends
        // sessions a test left open, so the drop does not wait for them.
        try {
            admin().execScript("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        } catch (...) {
        }
    }

    void stop() {
        std::lock_guard lock(mu_);
        if (!started_) return;
        // The admin connection is closed before the server goes down. Immediate mode skips a clean
        // shutdown because the whole folder is deleted next.
        admin_.reset();
        run(bin("pg_ctl") + " -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
        std::error_code ec;
        fs::remove_all(dir_, ec);
        started_ = false;
    }

private:
    static constexpr int kPort = 54329;  // names the socket file inside our own folder, so it cannot clash

    cloud::CloudDb& admin() {
        // Opened on first use against the postgres maintenance database, then reused for every
        // CREATE and DROP DATABASE.
        if (!admin_) admin_ = cloud::openPostgres(url("postgres"));
        return *admin_;
    }

    std::string bin(const std::string& tool) const { return binDir_ + "/" + tool; }

    // Runs a command, as the postgres user when we are root (initdb refuses to run as root).
    int run(const std::string& cmd) const {
        std::string full = asPostgres_ ? "runuser -u postgres -- sh -c '" + cmd + "'" : cmd;
        return std::system(full.c_str());
    }

    std::string start() {
        // Takes the first version in this list whose folder has both initdb and pg_ctl, so 15 is
        // preferred over 16 when both are installed.
        for (const char* v : {"15", "16", "17", "14", "13"}) {
            std::string d = std::string("/usr/lib/postgresql/") + v + "/bin";
            if (fs::exists(d + "/initdb") && fs::exists(d + "/pg_ctl")) {
                binDir_ = d;
                break;
            }
        }
        if (binDir_.empty())
            return "PostgreSQL server binaries (initdb, pg_ctl) are not installed: install the postgresql package.";
        dir_ = makeTempDir("kovira-pg-");
        if (dir_.empty()) return "cannot create a temporary folder for the PostgreSQL cluster";
        // The folder must belong to the postgres user so that the server can write its data and
        // logs there. Setting asPostgres_ makes every later run() switch to that user.
        if (::geteuid() == 0) {
            struct passwd* pw = ::getpwnam("postgres");
            if (!pw) return "running as root and there is no postgres user to run the cluster as";
            if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "cannot hand the cluster folder to postgres";
            asPostgres_ = true;
        }
        // --no-sync here and -F on the server turn off flushing to disk, which suits a cluster
        // that is thrown away. The empty listen_addresses turns off TCP so only the socket in dir_
        // serves. -w waits up to 60 s for the server to accept connections.
        if (run(bin("initdb") + " -D " + dir_ + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync >" + dir_ +
                "/initdb.log 2>&1") != 0)
            return "initdb failed (see " + dir_ + "/initdb.log)";
        if (run(bin("pg_ctl") + " -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"-F -k " + dir_ +
                " -p " + std::to_string(kPort) + " -c listen_addresses=\" start >/dev/null 2>&1") != 0)
            return "pg_ctl start failed (see " + dir_ + "/server.log)";
        // This is set before the template step so that stop() still shuts the server down when
        // preparing the template fails.
        started_ = true;
        try {
            admin().execScript("CREATE DATABASE kovira_tpl");
            {
                // The inner scope closes this connection before any CREATE DATABASE ... TEMPLATE,
                // which PostgreSQL refuses while the template has other sessions open.
                auto tpl = cloud::openPostgres(url("kovira_tpl"));
                cloud::migrate(*tpl);
            }
        } catch (const std::exception& e) {
            return std::string("cannot prepare the template database: ") + e.what();
        }
        return {};
    }

    std::mutex mu_;
    bool started_ = false;
    bool asPostgres_ = false;
    std::string problem_, binDir_, dir_;
    std::atomic<int> counter_{0};
    std::unique_ptr<cloud::CloudDb> admin_;
};

// Removes the cluster once the whole test run is over.
class PgClusterEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PgCluster::instance().stop(); }
};
// Registration runs during static initialisation, so every test binary that links this file stops
// the cluster at the end. gtest takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kPgEnv =
    ::testing::AddGlobalTestEnvironment(new PgClusterEnvironment);

}  // namespace

std::string postgresProblem() { return PgCluster::instance().ensure(); }

CloudTestDb::CloudTestDb(cloud::Engine engine) : engine_(engine) {
    // The migrating connection is closed when db goes out of scope at the return, before any test
    // opens the file.
    if (engine == cloud::Engine::Sqlite) {
        dir_ = makeTempDir("kovira-cloud-");
        file_ = dir_ + "/cloud.db";
        url_ = "sqlite:" + file_;
        auto db = cloud::openCloudDb(url_);
        cloud::migrate(*db);
        return;
    }
    std::string problem = PgCluster::instance().ensure();
    // Throws instead of skipping; a test that wants to skip can check postgresProblem() first.
    if (!problem.empty()) throw std::runtime_error("PostgreSQL is not available: " + problem);
    pgName_ = PgCluster::instance().createDatabase();
    url_ = PgCluster::instance().url(pgName_);
}

CloudTestDb::~CloudTestDb() {
    // Only one of pgName_ and dir_ is set, depending on the engine chosen in the constructor.
    if (!pgName_.empty()) PgCluster::instance().dropDatabase(pgName_);
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

}  // namespace kovira::testing
