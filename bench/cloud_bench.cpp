// Throughput of the cloud backend's REST writes, in process: the document upsert every cloud save sends and
// the mirror's 200-row batches. SQLite always; PostgreSQL too when KOVIRA_BENCH_PG_URL names a database
// that may be written to (its tables are created by the migrations if missing). `make bench` runs the binary
// under bench/with_pg.sh, which starts a throw-away cluster and sets it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cloud/access.hpp"
#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "cloud/rest.hpp"

namespace {

using kovira::json;
using namespace kovira::cloud;

const std::string kOwner = "aaaaaaaa-0000-4000-8000-00000000000a";
const std::string kEmail = "bench@client.in";

struct Backend {
    std::string dir;
    std::unique_ptr<CloudDbPool> pool;
    std::unique_ptr<RestService> rest;
    Identity who;

    explicit Backend(bool postgres) {
        std::string url;
        const char* pg = std::getenv("KOVIRA_BENCH_PG_URL");
        if (postgres && (!pg || !*pg)) return;
        // A folder of its own either way: the SQLite file, the mail outbox.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kovira-cloud-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return;
        dir = tmpl;
        url = postgres ? std::string(pg) : "sqlite:" + dir + "/cloud.db";
        pool = std::make_unique<CloudDbPool>(url, 2, true);
        rest = std::make_unique<RestService>(*pool);
        auto lease = pool->lease();
        lease->exec("DELETE FROM rec_parties WHERE owner_id = $1", {kOwner});
        lease->exec("DELETE FROM practice_data WHERE owner_id = $1", {kOwner});
        lease->exec("DELETE FROM auth_users WHERE id = $1", {kOwner});
        lease->exec("INSERT INTO auth_users (id, email) VALUES ($1, $2)", {kOwner, kEmail});
        who.userId = kOwner;
        who.email = kEmail;
        who.role = "client";
    }
    ~Backend() {
        rest.reset();
        pool.reset();
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

// A document of a small business: `n` invoices.
json document(int n) {
    json invoices = json::array();
    for (int i = 0; i < n; ++i)
        invoices.push_back({{"id", "INV-" + std::to_string(i)}, {"invNo", "INV/" + std::to_string(i)},
                            {"invDate", "2026-04-01"}, {"buyerName", "Acme Traders"}, {"grandNum", 1180.5 + i},
                            {"items", json::array({{{"desc", "Widget"}, {"qty", 2}, {"rate", 500}, {"gst", 18}}})}});
    return {{"invoices", invoices}, {"parties", json::array()}, {"syncedAt", "2026-05-01T10:00:00.000Z"}};
}

void runUpsert(benchmark::State& state, bool postgres) {
    Backend b(postgres);
    if (!b.rest) {
        state.SkipWithError("run under bench/with_pg.sh, or set KOVIRA_BENCH_PG_URL to a PostgreSQL database");
        return;
    }
    RestRequest req;
    req.method = "POST";
    req.path = "practice_data";
    req.headers = {{"prefer", "resolution=merge-duplicates,return=minimal"}};
    req.body = kovira::jsonText(
        {{"user_email", kEmail}, {"data", document(static_cast<int>(state.range(0)))}, {"synced_from", "bench"}});
    for (auto _ : state) {
        RestResponse r = b.rest->handle(req, b.who);
        if (r.status != 201) state.SkipWithError(r.body.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(req.body.size()));
}

void runBatch(benchmark::State& state, bool postgres) {
    Backend b(postgres);
    if (!b.rest) {
        state.SkipWithError("run under bench/with_pg.sh, or set KOVIRA_BENCH_PG_URL to a PostgreSQL database");
        return;
    }
    RestRequest del;
    del.method = "DELETE";
    del.path = "rec_parties";
    RestRequest ins;
    ins.method = "POST";
    ins.path = "rec_parties";
    json rows = json::array();
    for (int i = 0; i < 200; ++i)
        rows.push_back({{"seq", i}, {"payload", {{"id", "P" + std::to_string(i)}, {"name", "Party " + std::to_string(i)}}},
                        {"name", "Party " + std::to_string(i)}, {"gstin", nullptr}});
    ins.body = kovira::jsonText(rows);
    for (auto _ : state) {
        // The mirror's replace: delete the owner's rows, insert the new batch.
        b.rest->handle(del, b.who);
        RestResponse r = b.rest->handle(ins, b.who);
        if (r.status != 201) state.SkipWithError(r.body.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
}

void BM_CloudUpsertDocument_Sqlite(benchmark::State& s) { runUpsert(s, false); }
void BM_CloudUpsertDocument_Postgres(benchmark::State& s) { runUpsert(s, true); }
void BM_CloudMirrorBatch200_Sqlite(benchmark::State& s) { runBatch(s, false); }
void BM_CloudMirrorBatch200_Postgres(benchmark::State& s) { runBatch(s, true); }

BENCHMARK(BM_CloudUpsertDocument_Sqlite)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudUpsertDocument_Postgres)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudMirrorBatch200_Sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudMirrorBatch200_Postgres)->Unit(benchmark::kMicrosecond);

// Password sign-in in process, on either engine: Argon2id (interactive limits, 64 MiB) dominates by design. A wrong
// password and an unknown e-mail should cost what a right one costs, so that the time of the answer tells
// nothing about the account. Rate limits are lifted here; with two threads the throughput shows how far the
// hashing spreads over the cores.
struct SignInBench {
    Backend b;
    std::unique_ptr<kovira::cloud::OutboxMailer> mailer;
    std::unique_ptr<AuthService> auth;

    explicit SignInBench(bool postgres) : b(postgres) {
        if (!b.pool) return;
        mailer = std::make_unique<kovira::cloud::OutboxMailer>(b.dir + "/outbox");
        AuthOptions opts;
        opts.accountFailures = opts.addressFailures = 1e12;
        auth = std::make_unique<AuthService>(*b.pool, DeploymentSecrets{std::string(64, 's'), std::string(64, 'k')},
                                             *mailer, opts);
        b.pool->lease()->exec("UPDATE auth_users SET password_hash = $1 WHERE id = $2",
                              {hashPassword("Bench#2026"), kOwner});
    }
    static SignInBench& get(bool postgres) {
        static SignInBench sqlite(false);
        static SignInBench pg(true);
        return postgres ? pg : sqlite;
    }
};

void runSignIn(benchmark::State& state, const std::string& email, const std::string& password, int expected,
               bool postgres = false) {
    SignInBench& sb = SignInBench::get(postgres);
    if (!sb.auth) {
        state.SkipWithError("run under bench/with_pg.sh, or set KOVIRA_BENCH_PG_URL to a PostgreSQL database");
        return;
    }
    RestRequest req;
    req.method = "POST";
    req.path = "token";
    req.query = {{"grant_type", "password"}};
    req.body = kovira::jsonText({{"email", email}, {"password", password}});
    for (auto _ : state) {
        RestResponse r = sb.auth->handle(req, "127.0.0.1");
        if (r.status != expected) state.SkipWithError(r.body.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_CloudSignIn_Ok(benchmark::State& s) { runSignIn(s, kEmail, "Bench#2026", 200); }
void BM_CloudSignIn_Ok_Postgres(benchmark::State& s) { runSignIn(s, kEmail, "Bench#2026", 200, true); }
void BM_CloudSignIn_WrongPassword(benchmark::State& s) { runSignIn(s, kEmail, "Bench#2025", 400); }
void BM_CloudSignIn_UnknownUser(benchmark::State& s) { runSignIn(s, "nobody@client.in", "Bench#2026", 400); }

BENCHMARK(BM_CloudSignIn_Ok)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_CloudSignIn_Ok_Postgres)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_CloudSignIn_WrongPassword)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CloudSignIn_UnknownUser)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
