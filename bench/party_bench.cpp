// The party master at the size of a large practice client: keystroke search and a workbook import.
#include <benchmark/benchmark.h>

#include "parties/party.hpp"
#include "parties/party_csv.hpp"

using kovira::json;
using namespace kovira::parties;

namespace {

json master(int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) {
        // i % 3 is non-zero for two of every three parties, which become customers; every third
        // party is a vendor.
        json p = pmNewRecord("PM-C-" + std::to_string(i), i % 3 ? kCustomer : kVendor, 0);
        p["name"] = "Party " + std::to_string(i) + " Traders";
        p["city"] = i % 2 ? "Chennai" : "Pune";
        p["phone"] = "98400 " + std::to_string(10000 + i);
        p["email"] = "p" + std::to_string(i) + "@example.in";
        list.push_back(std::move(p));
    }
    return list;
}

void BM_SearchRareMatch(benchmark::State& st) {
    const json list = master(static_cast<int>(st.range(0)));
    // "Party 19999 Traders" exists only in the 20,000 master and is a customer there (19999 % 3 is
    // 1), so the search finds one match there and none in the 2,000 master.
    for (auto _ : st) benchmark::DoNotOptimize(pmSearch(list, "party 19999", kCustomer));
}
BENCHMARK(BM_SearchRareMatch)->Arg(2000)->Arg(20000);

void BM_ImportRows(benchmark::State& st) {
    const int n = static_cast<int>(st.range(0));
    std::string csv = "Name,GSTIN,Address,City,State\r\n";
    for (int i = 0; i < n; ++i) csv += "\"Imported " + std::to_string(i) + "\",,\"1, Road\",Pune,Maharashtra\r\n";
    // A fixed clock makes the timestamps of imported records the same on every run.
    kovira::FixedClock clock(1'767'225'600'000);
    for (auto _ : st) {
        // The master is rebuilt on every iteration so each import starts from the same 1,000
        // parties; building it is part of the timed loop.
        json list = master(1000);
        benchmark::DoNotOptimize(pmImportText(list, kCustomer, csv, clock));
    }
}
BENCHMARK(BM_ImportRows)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
