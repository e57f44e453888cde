// The printed invoice is rebuilt on every keystroke of the billing form: the document data and the
// theme's markup of a 100-line invoice, per theme, and the whole path from the record (tax engine
// included) as the live preview runs it.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_render.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// The record goes through buildInvoice, as a saved invoice would. Descriptions carry '<', '>', '&'
// and a newline, so every row exercises the renderers' escaping and line breaks.
json hundredLineRecord() {
    json rows = json::array();
    // Across the 100 rows, qty cycles 1 to 7 (i % 7), rate climbs by 1 from 99.5, and gst is 5 on
    // every third row (i = 0, 3, 6, …) and 18 on the rest, so both slabs appear.
    for (int i = 0; i < 100; ++i)
        rows.push_back(json{{"desc", "Item <" + std::to_string(i) + "> & part"},
                            {"subDesc", "Batch " + std::to_string(i) + "\nColour: blue"},
                            {"hsn", "8471"},
                            {"qty", 1 + i % 7},
                            {"rate", 99.5 + i},
                            {"gst", i % 3 == 0 ? 5 : 18}});
    json form = {{"invNo", "INV-0100"},     {"invDate", "2026-01-20"},      {"invDue", "2026-02-19"},
                 {"itemType", "goods"},     {"sellerGstin", "33AABCP1234R1ZC"}, {"sellerName", "Seller & Sons"},
                 {"sellerState", "Tamil Nadu"}, {"buyerGstin", "29ABCDE1234F1Z5"}, {"buyerName", "Buyer Traders"},
                 {"discount", "5"},         {"discType", "pct"},            {"terms", "1. Pay in 7 days\n2. Interest 18%"},
                 {"rows", rows}};
    InvoiceBuildOptions o;
    // A fixed nowMs is passed, so every run builds the record from the same time value.
    o.nowMs = 1767225600000;
    return buildInvoice(form, json::object(), o).record;
}

void BM_RenderTheme100Lines(benchmark::State& state) {
    // These are indexed by the benchmark argument. DenseRange(0, 5) runs indices 0 to 5, one run
    // per entry; argument 2, for example, renders "modern".
    static const char* ids[] = {"gst", "classic", "modern", "minimal", "luxury", "corporate"};
    const json rec = hundredLineRecord();
    // The tax computation and the preview data are made once, outside the loop, so the timed loop
    // measures only invRenderTheme.
    const SalesResult r = computeSales(salesInputFromRecord(rec, json::object()));
    const json data = invCollectPreviewData(rec, r, json::object(), true);
    InvRenderOptions opt;
    opt.theme = ids[state.range(0)];
    size_t bytes = 0;
    for (auto _ : state) {
        std::string html = invRenderTheme(opt.theme, data, opt);
        // Only the size of the last page rendered survives the loop, and it goes into the label.
        bytes = html.size();
        benchmark::DoNotOptimize(html);
    }
    state.SetLabel(opt.theme + " " + std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_RenderTheme100Lines)->DenseRange(0, 5);

void BM_RenderRecord100Lines(benchmark::State& state) {
    const json rec = hundredLineRecord();
    InvRenderOptions opt;
    // Unlike the per-theme benchmark, each iteration here runs the whole path from the record,
    // with default render options.
    for (auto _ : state) benchmark::DoNotOptimize(invRenderRecord(rec, json::object(), opt));
}
BENCHMARK(BM_RenderRecord100Lines);

}  // namespace
