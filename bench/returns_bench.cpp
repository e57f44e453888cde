// GSTR-1 of one period of 100,000 invoices: the sections and the file, without the store.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"

using namespace kovira;
using namespace kovira::returns;

namespace {

// Builds 100,000 invoices of three lines each. The place of supply cycles by i % 4 and the buyer
// by i % 3, so a third carry an empty buyerGstin. The rate of each line is chosen by (i + l) % 4,
// so the lines of one invoice carry different rates.
Slice bigPeriod() {
    const char* places[] = {"Tamil Nadu", "32-Kerala", "Karnataka", "07-Delhi"};
    const char* buyers[] = {"", "33ABCDE1234F1Z5", "29ABCDE1234F1Z5"};
    const double rates[] = {5, 12, 18, 28};
    Slice s;
    s.bizProfile = json{{"gstin", "33AABCP1234R1ZC"}, {"state", "Tamil Nadu"}, {"name", "Seller"}};
    for (int i = 0; i < 100000; ++i) {
        json rows = json::array();
        for (int l = 0; l < 3; ++l)
            rows.push_back({{"desc", "Item"}, {"hsn", l == 2 ? "998314" : "84713010"}, {"unit", "NOS"}, {"qty", 1 + l},
                            {"rate", 100.5 * (i % 50 + 1)}, {"amt", 100.5 * (i % 50 + 1) * (1 + l)}, {"gst", rates[(i + l) % 4]}});
        s.invoices.push_back({{"id", "INV-" + std::to_string(i)}, {"invNo", "INV-" + std::to_string(i)},
                              {"invDate", "2026-04-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1)},
                              {"itemType", "goods"}, {"sellerGstin", "33AABCP1234R1ZC"}, {"buyerGstin", buyers[i % 3]},
                              {"posDisplay", places[i % 4]}, {"freight", i % 5 == 0 ? 50 : 0}, {"rows", rows}});
    }
    return s;
}

void BM_Gstr1SectionsAndFile100k(benchmark::State& state) {
    // The static is built on the first call and shared by every later iteration. Each benchmark
    // function holds its own copy.
    static const Slice slice = bigPeriod();
    // periodOf is dereferenced without a check, so this period text must parse.
    const Period p = *periodOf("apr-2026");
    for (auto _ : state) {
        const Sections s = buildSections(slice, p);
        const std::string text = gstr1FileText(gstr1File(s, slice.bizProfile));
        benchmark::DoNotOptimize(text.size());
    }
}
BENCHMARK(BM_Gstr1SectionsAndFile100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {
void BM_Gstr1SectionsOnly100k(benchmark::State& state) {
    static const Slice slice = bigPeriod();
    const Period p = *periodOf("apr-2026");
    // This times the same build without the file. The gap between the two benchmarks is the cost
    // of gstr1File and gstr1FileText.
    for (auto _ : state) benchmark::DoNotOptimize(buildSections(slice, p).b2b.size());
}
BENCHMARK(BM_Gstr1SectionsOnly100k)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace
