// Saving one record into a stored list: the cost must not grow with the list (10 vs 100,000 records).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/local_store.hpp"

namespace {

using kovira::json;
using kovira::platform::LocalStore;

// Every field is fixed except id and invNo, which follow i, so each call gives a distinct record.
json invoice(int64_t i) {
    return {{"id", "inv-" + std::to_string(i)},
            {"invNo", "INV-" + std::to_string(i)},
            {"invDate", "2026-04-01"},
            {"buyerName", "Acme Traders"},
            {"grandTotal", 1180.5},
            {"savedAt", "2026-04-01T10:00:00.000Z"}};
}

void BM_UpsertOneRecordAndCommit(benchmark::State& state) {
    const int64_t n = state.range(0);
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable buffer. On success tmpl
    // holds the created folder's path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kovira-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path dir = tmpl;
    {
        // The inner scope closes the store before the folder is deleted below.
        auto store = LocalStore::open(dir / "store.db");
        {
            json list = json::array();
            // The n records are seeded in one commit, before the timed loop.
            for (int64_t i = 0; i < n; ++i) list.push_back(invoice(i));
            auto t = store->begin();
            t.setList("u_a_b_com_inv_saved_list", list);
            if (!t.commit().ok) state.SkipWithError("seeding failed");
        }
        // Ids continue after the seeded ones, so each iteration upserts an id not yet in the list.
        int64_t next = n;
        for (auto _ : state) {
            auto t = store->begin();
            t.listUpsert("u_a_b_com_inv_saved_list", invoice(next++), true);
            auto r = t.commit();
            if (!r.ok) state.SkipWithError(r.error.c_str());
            benchmark::DoNotOptimize(r.rowChanges);
        }
        // Should equal n plus the number of iterations if every upsert added a record.
        state.counters["records"] = static_cast<double>(store->listSize("u_a_b_com_inv_saved_list"));
    }
    std::error_code ec;
    // The error_code overload makes a failed cleanup silent instead of throwing.
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_UpsertOneRecordAndCommit)->Arg(10)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
