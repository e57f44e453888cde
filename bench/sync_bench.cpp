// One sales invoice saved by a signed-in client login and pushed to the cloud backend (in process), with 10
// and with 100,000 invoices already held both locally and in the backend's record table. A save must cost
// about the same whatever the size of the books: the ratio of the two times is printed per engine at the end
// (and shown as the counters "vs_10" and "cpu_vs_10" on the large row). SQLite always; PostgreSQL when
// KOVIRA_BENCH_PG_URL names a database (`make bench` runs the binary under bench/with_pg.sh).
//   build/kovira_bench --benchmark_filter=BM_SaveAndSyncInvoice
//   bench/with_pg.sh build/kovira_bench --benchmark_filter=BM_SaveAndSyncInvoice
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "cloud/auth.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/db.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/local_store.hpp"
#include "platform/workspace.hpp"

namespace {

using kovira::json;
namespace cloud = kovira::cloud;
namespace platform = kovira::platform;

constexpr const char* kPassword = "Bench#Sync2026";
constexpr int kSeedBatch = 1000;

// Shaped like a saved B2B invoice: seller, buyer, three lines and the tax totals.
json invoice(const std::string& id, const std::string& invNo, int64_t n) {
    json rows = json::array();
    for (int i = 0; i < 3; ++i)
        rows.push_back({{"desc", "Steel bracket " + std::to_string(i + 1)}, {"hsn", "73269099"},
                        {"qty", std::to_string(2 + i)}, {"unit", "Nos"}, {"rate", std::to_string(450 + 25 * i)},
                        {"gst", "18"}, {"taxable", (2 + i) * (450 + 25 * i)},
                        {"amount", (2 + i) * (450 + 25 * i) * 1.18}});
    return {{"id", id},
            {"savedAt", "2026-04-01T10:00:00.000Z"},
            {"invNo", invNo},
            {"invDate", "2026-04-" + std::string(n % 28 < 9 ? "0" : "") + std::to_string(n % 28 + 1)},
            {"invDue", "2026-05-15"},
            {"itemType", "goods"},
            {"supplyType", "B2B"},
            {"sellerName", "Kaveri Fabricators"},
            {"sellerGstin", "33AABCK1234R1ZC"},
            {"sellerAddr", "12 Industrial Estate, Guindy"},
            {"buyerName", "Acme Traders " + std::to_string(n % 500)},
            {"buyerGstin", "29ABCDE1234F1Z5"},
            {"buyerAddr", "4th Cross, Peenya"},
            {"buyerCity", "Bengaluru"},
            {"discount", "0"},
            {"freight", "250"},
            {"rows", rows},
            {"taxable", 4025},
            {"totalTax", 724.5},
            {"igst", 724.5},
            {"cgst", 0},
            {"sgst", 0},
            {"sameState", false},
            {"grandNum", 4999.5},
            {"grand", "4,999.50"}};
}

double processCpuUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::string pgUrl() {
    const char* pg = std::getenv("KOVIRA_BENCH_PG_URL");
    return pg && *pg ? std::string(pg) : std::string();
}

// A client login signed in to an in-process backend, with `n` invoices in its local list and in the backend.
// Built once per engine and size (seeding 100,000 invoices takes a while) and kept while its benchmark runs.
struct SyncSetup {
    std::string error;  // why the setup could not be made; empty when it is ready
    std::filesystem::path dir;
    bool postgres = false;
    std::unique_ptr<cloud::CloudBackend> backend;
    platform::AuthGateway gateway;
    platform::Workspace ws;
    std::unique_ptr<platform::LocalStore> store;
    std::string owner;
    int64_t next = 0;  // numbers the invoices the benchmark saves

    SyncSetup(bool pg, int64_t n) : postgres(pg) {
        try {
            build(n);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    ~SyncSetup() {
        // A PostgreSQL database may outlive the run (one named by the caller): the rows go with the setup.
        if (postgres && backend && !owner.empty()) {
            try {
                auto db = backend->pool().lease();
                db->exec("DELETE FROM rec_invoices WHERE owner_id = $1", {owner});
                db->exec("DELETE FROM rec_meta WHERE owner_id = $1", {owner});
            } catch (const std::exception&) {
            }
        }
        store.reset();
        backend.reset();
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    void build(int64_t n) {
        const std::string url = postgres ? pgUrl() : std::string();
        if (postgres && url.empty()) {
            error = "run under bench/with_pg.sh, or set KOVIRA_BENCH_PG_URL to a PostgreSQL database";
            return;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "kovira-sync-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error = "no temporary folder";
            return;
        }
        dir = tmpl;

        cloud::CloudBackendOptions co;
        co.db = postgres ? url : "sqlite:" + (dir / "cloud.db").string();
        co.dataDir = dir;
        co.host = "127.0.0.1";
        co.port = 0;
        backend = std::make_unique<cloud::CloudBackend>(co);
        backend->start();
        cloud::CloudBackend* b = backend.get();
        gateway.attach(
            [b](const std::string& address) -> std::unique_ptr<cloud::CloudClient> {
                return std::make_unique<cloud::InProcessCloudClient>(b->auth(), b->rest(), b->functions(), address);
            },
            [] { return true; });

        // A database named by the caller keeps logins of earlier runs: a fresh e-mail each time.
        const std::string email = "sync-bench-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) +
                                  "-" + std::to_string(n) + "@client.in";
        cloud::addUser(*backend->pool().lease(), email, kPassword, "client");
        auto client = gateway.clientFor("in-process");
        cloud::CloudReply in = client->signIn(email, kPassword);
        if (!in.ok() || !in.body.is_object() || !in.body.value("access_token", json()).is_string()) {
            error = "sign-in refused: " + in.message();
            return;
        }
        const json user = in.body.value("user", json::object());
        owner = user.value("id", std::string());
        platform::CloudTokens tokens;
        tokens.accessToken = in.body["access_token"].get<std::string>();
        tokens.refreshToken = in.body.value("refresh_token", std::string());
        tokens.userId = owner;
        tokens.email = email;
        ws.setUser(platform::Identity{email, "Bench Client", "client", owner});
        ws.auth = &gateway;
        gateway.setTokens(ws, tokens);
        {
            auto db = backend->pool().lease();
            db->exec("DELETE FROM rec_invoices WHERE owner_id = $1", {owner});
            db->exec("DELETE FROM rec_meta WHERE owner_id = $1", {owner});
        }

        // The list is newest first; its positions are the seq the backend keeps for each record.
        json list = json::array();
        for (int64_t p = 0; p < n; ++p) {
            const int64_t k = n - 1 - p;
            list.push_back(invoice("SEED-" + std::to_string(k), "INV/25-26/" + std::to_string(k), k));
        }
        for (int64_t from = 0; from < n; from += kSeedBatch) {
            json changes = json::array();
            for (int64_t p = from; p < std::min<int64_t>(n, from + kSeedBatch); ++p)
                changes.push_back(
                    {{"collection", "invoices"}, {"id", list[p]["id"]}, {"seq", p}, {"payload", list[p]}});
            cloud::CloudReply r = client->rpc(tokens.accessToken, "sync_push",
                                              {{"p_owner", owner}, {"p_biz", ""}, {"p_changes", changes}});
            if (!r.ok()) {
                error = "seeding the backend failed: " + r.message();
                return;
            }
        }

        store = platform::LocalStore::open(dir / "store.db");
        {
            platform::RequestContext ctx(ws, *store);
            ctx.syncQuiet = true;  // the backend holds these already
            ctx.setList(platform::keys::kInvSavedList, list);
            if (!ctx.commit()) {
                error = "seeding the local store failed";
                return;
            }
        }
        if (store->listSize("u_" + owner + "_" + std::string(platform::keys::kInvSavedList)) != static_cast<size_t>(n))
            error = "the local list does not hold the seeded invoices";
    }

    int64_t cloudRows() {
        auto r = backend->pool().lease()->queryOne("SELECT count(*) AS n FROM rec_invoices WHERE owner_id = $1",
                                                   {owner});
        return r ? (*r)["n"].get<int64_t>() : -1;
    }
    size_t localRows() {
        return store->listSize("u_" + owner + "_" + std::string(platform::keys::kInvSavedList));
    }

    // One setup at a time: the two sizes and engines run one after the other, and 100,000 invoices in memory
    // twice over would only crowd the machine.
    static SyncSetup& get(bool pg, int64_t n) {
        static std::pair<bool, int64_t> key{false, -1};
        static std::unique_ptr<SyncSetup> current;
        if (!current || key != std::make_pair(pg, n)) {
            current.reset();
            current = std::make_unique<SyncSetup>(pg, n);
            key = {pg, n};
        }
        return *current;
    }
};

// Microseconds per save (wall, and processor time of this process) of the latest run of each engine and size,
// for the ratios printed at exit. Wall time is what the user waits for, but a busy disk stretches the fsyncs of
// either size at random; on SQLite all the work is in this process, so its processor time shows growth steadily.
struct PerSave {
    double wall = 0, cpu = 0;
};
struct Summary {
    std::map<std::string, std::map<int64_t, PerSave>> us;
    ~Summary() {
        for (const auto& [engine, bySize] : us) {
            auto small = bySize.find(10), large = bySize.find(100000);
            if (small == bySize.end() || large == bySize.end() || small->second.wall <= 0 || small->second.cpu <= 0)
                continue;
            const PerSave& a = small->second;
            const PerSave& b = large->second;
            std::fprintf(stderr,
                         "save + sync of one invoice, %s: %.0f us at 10, %.0f us at 100,000 -> %.2fx wall "
                         "(target < 2x); processor time of this process %.0f us -> %.0f us, %.2fx\n",
                         engine.c_str(), a.wall, b.wall, b.wall / a.wall, a.cpu, b.cpu, b.cpu / a.cpu);
        }
    }
};
Summary summary;

void runSaveAndSync(benchmark::State& state, bool pg) {
    const int64_t n = state.range(0);
    SyncSetup& s = SyncSetup::get(pg, n);
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuUs();
    for (auto _ : state) {
        const int64_t k = s.next++;
        platform::RequestContext ctx(s.ws, *s.store);
        ctx.listUpsert(platform::keys::kInvSavedList,
                       invoice("BENCH-" + std::to_string(k), "INV/26-27/" + std::to_string(k), k), true);
        if (!ctx.commit()) {
            state.SkipWithError("the local commit failed");
            break;
        }
        platform::sync::Status st = platform::sync::push(ctx);
        if (st.state != "ok" || st.pending != 0) {
            const std::string why = "push answered \"" + st.state + "\" (" + st.detail + "), " +
                                    std::to_string(st.pending) + " pending";
            state.SkipWithError(why.c_str());
            break;
        }
    }
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuUs() - cpu0;
    if (state.error_occurred() || state.iterations() == 0) return;
    // Every save reached the backend: both copies hold the same number of invoices.
    const int64_t local = static_cast<int64_t>(s.localRows());
    const int64_t remote = s.cloudRows();
    if (local != remote) {
        const std::string why = "local " + std::to_string(local) + " invoices, backend " + std::to_string(remote);
        state.SkipWithError(why.c_str());
        return;
    }
    state.counters["invoices"] = static_cast<double>(local);
    const std::string engine = pg ? "PostgreSQL" : "SQLite";
    auto& bySize = summary.us[engine];
    const double iters = static_cast<double>(state.iterations());
    PerSave& mine = bySize[n];
    mine = {wall / iters, cpu / iters};
    if (n != 10)
        if (auto small = bySize.find(10); small != bySize.end() && small->second.wall > 0 && small->second.cpu > 0) {
            state.counters["vs_10"] = mine.wall / small->second.wall;
            state.counters["cpu_vs_10"] = mine.cpu / small->second.cpu;
        }
}

void BM_SaveAndSyncInvoice_Sqlite(benchmark::State& s) { runSaveAndSync(s, false); }
void BM_SaveAndSyncInvoice_Postgres(benchmark::State& s) { runSaveAndSync(s, true); }

// Wall time: on PostgreSQL most of the work is the server's, outside this process.
BENCHMARK(BM_SaveAndSyncInvoice_Sqlite)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveAndSyncInvoice_Postgres)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
