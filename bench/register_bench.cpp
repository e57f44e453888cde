// The invoice register over a large client's 50,000 saved invoices: the local search as the user types,
// the search with the default sort, and one server page (year, search, sort, page of 50).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "sales/register.hpp"

using kovira::json;
using namespace kovira::sales;

namespace {

const json& bigRegister() {
    static const json list = [] {
        const char* buyers[] = {"Ravi Traders", "Meena & Co", "Sundaram Textiles", "Alpha Engineering", "Kumar Stores"};
        json l = json::array();
        for (int i = 0; i < 50000; ++i) {
            const int month = 1 + i % 12, day = 1 + i % 28;
            const int year = month >= 4 ? 2026 : 2027;
            char date[11];
            std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
            const double total = 1000 + (i * 37) % 250000;
            l.push_back(json{{"id", "INV-" + std::to_string(i)},
                             {"invNo", "INV-" + std::to_string(i)},
                             {"invDate", date},
                             {"buyerName", std::string(buyers[i % 5]) + " " + std::to_string(i % 997)},
                             {"buyerGstin", "29ABCDE" + std::to_string(1000 + i % 9000) + "F1Z5"},
                             {"sellerName", "Seller Co"},
                             {"grandNum", total},
                             {"grand", "₹" + std::to_string(static_cast<long>(total)) + ".00"},
                             {"paymentStatus", i % 3 == 0 ? "paid" : i % 3 == 1 ? "partial" : "unpaid"}});
        }
        return l;
    }();
    return list;
}

// One keystroke of the local search: filter only.
void BM_HistorySearch(benchmark::State& state) {
    const json& list = bigRegister();
    const char* queries[] = {"r", "ra", "ravi", "ravi traders 4", "inv-4999", "2026-06", "zzz"};
    size_t q = 0, hits = 0;
    for (auto _ : state) {
        hits += invFilterHistory(list, queries[q++ % 7]).size();
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_HistorySearch)->Unit(benchmark::kMillisecond);

// What the window does on a keystroke in local mode: search, then the sort by a column.
void BM_HistorySearchAndSort(benchmark::State& state) {
    const json& list = bigRegister();
    const char* keys[] = {"date", "invno", "buyer", "amount", "status"};
    const std::string key = keys[state.range(0)];
    for (auto _ : state) {
        std::vector<size_t> pos = invFilterHistory(list, "a");
        invSortHistory(list, pos, HistorySort{key, true});
        benchmark::DoNotOptimize(pos.data());
    }
    state.SetLabel(key);
}
BENCHMARK(BM_HistorySearchAndSort)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// One server page: the year, a search and the sort, 50 rows.
void BM_ServerPage(benchmark::State& state) {
    const json& list = bigRegister();
    PageQuery q;
    q.fyStart = 2026;
    q.search = state.range(0) ? "ravi" : "";
    q.page = 3;
    for (auto _ : state) {
        const PageResult r = invQueryPage(list, q);
        benchmark::DoNotOptimize(r.positions.data());
    }
}
BENCHMARK(BM_ServerPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
