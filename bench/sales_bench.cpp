/*
 * Times the tax engine on 50 lines in two ways: from a ready SalesInput, where only computeSales
 * is measured, and from a form record with string fields, through salesInputFromRecord,
 * computeSales and salesTotalsJson. Both inputs are built from the same per-line formulas and
 * kRates, with the same discount, freight, loading and reimbursement. The inputs are made before
 * each timed loop, so their construction is never measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "sales/tax_engine.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// Indexed by i % 5, so each rate falls on ten of the 50 lines.
const double kRates[] = {0, 5, 12, 18, 28};

SalesInput fiftyLineInvoice() {
    SalesInput in;
    in.sellerGstin = "33AABCP1234R1ZC";
    in.buyerGstin = "29ABCDE1234F1Z5";
    in.discount = 7.5;
    in.discPct = true;
    in.freight = 1250;
    in.loadunload = 300;
    in.loadunloadGst = "18";
    in.reimb = 499.99;
    for (int i = 0; i < 50; ++i) {
        SalesLineInput l;
        l.desc = "Item " + std::to_string(i + 1);
        l.hsn = "84713010";
        l.qty = 1 + i % 7;
        // The rate rises 13.37 per line, from 99.95 at i = 0 to 99.95 + 13.37 * 49 = 755.08 at the
        // last line.
        l.rate = 99.95 + 13.37 * i;
        l.gst = kRates[i % 5];
        in.rows.push_back(l);
    }
    return in;
}

json fiftyLineRecord() {
    json rows = json::array();
    for (int i = 0; i < 50; ++i)
        rows.push_back({{"desc", "Item " + std::to_string(i + 1)},
                        {"hsn", "84713010"},
                        {"qty", std::to_string(1 + i % 7)},
                        {"unit", "Nos"},
                        {"rate", std::to_string(99.95 + 13.37 * i)},
                        {"gst", std::to_string(static_cast<int>(kRates[i % 5]))}});
    return {{"itemType", "goods"}, {"sellerGstin", "33AABCP1234R1ZC"}, {"buyerGstin", "29ABCDE1234F1Z5"},
            {"discount", "7.5"},   {"discType", "pct"},                {"freight", "1250"},
            {"freightGst", "auto"}, {"loadunload", "300"},             {"loadunloadGst", "18"},
            {"reimb", "499.99"},   {"rows", rows}};
}

void BM_ComputeSales50Lines(benchmark::State& state) {
    const SalesInput in = fiftyLineInvoice();
    for (auto _ : state) {
        SalesResult r = computeSales(in);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ComputeSales50Lines);

// The calculation action's whole path: form record in, record fields out.
void BM_ComputeSales50LinesFromRecord(benchmark::State& state) {
    const json inv = fiftyLineRecord();
    // The profile gives only the seller's gstin and state.
    const json profile = {{"gstin", "33AABCP1234R1ZC"}, {"state", "Tamil Nadu"}};
    for (auto _ : state) {
        json out = salesTotalsJson(computeSales(salesInputFromRecord(inv, profile)));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ComputeSales50LinesFromRecord);

}  // namespace
