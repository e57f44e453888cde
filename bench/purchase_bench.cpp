// Saving one purchase bill (pi/save, in-process as the server runs it) into a register already holding
// 10, 1,000 or 100,000 bills: the cost of a save should not grow with the register.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "action_runner.hpp"
#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace {

json bill(const std::string& number) {
    return json{{"billNo", number},
                {"billDate", "2026-05-10"},
                {"supInv", "S-77"},
                {"supName", "Ravi Steels"},
                {"supGstin", "29ABCDE1234F1Z5"},
                {"supState", "Karnataka"},
                {"buyerName", "Acme Pvt Ltd"},
                {"buyerGstin", "27AAPFU0939F1ZV"},
                {"buyerState", "Maharashtra"},
                {"itemType", "goods"},
                {"rows", json::array({{{"desc", "Steel rod"}, {"hsn", "7214"}, {"qty", "100"}, {"unit", "KGS"},
                                       {"rate", "100"}, {"gst", "18"}},
                                      {{"desc", "Binding wire"}, {"hsn", "7217"}, {"qty", "20"}, {"unit", "KGS"},
                                       {"rate", "85"}, {"gst", "18"}}})}};
}

// A saved bill of the register's shape, without going through the save (the filling is not measured).
json savedBill(int i) {
    const std::string no = "PB-" + std::to_string(i);
    json b = bill(no);
    b["id"] = no;
    b["type"] = "purchase";
    b["grand"] = "₹13,806.00";
    b["paymentStatus"] = "unpaid";
    b["tdsAmt"] = 0;
    b["tdsSection"] = "";
    return b;
}

void BM_PurchaseBillSave(benchmark::State& state) {
    std::string tmpl = (fs::temp_directory_path() / "kovira-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    {
        auto store = kovira::platform::LocalStore::open(dir / "store.db");
        kovira::platform::Workspace ws;
        kovira::platform::ApiRouter router;
        kovira::platform::registerPurchaseApi(router);
        {
            kovira::platform::RequestContext ctx(ws, *store);
            json list = json::array();
            for (int i = 0; i < state.range(0); ++i) list.push_back(savedBill(i));
            ctx.setList(kovira::platform::keys::kPiSavedList, list);
            ctx.commit();
        }
        int seq = 0;
        // The first save after a start builds the register's number index once; that is not a save's cost.
        kovira::testing::runAction(router, ws, *store, "pi/save", bill("PI-W"), "POST", kovira::testing::Gate::Skipped);
        for (auto _ : state) {
            const auto r = kovira::testing::runAction(router, ws, *store, "pi/save", bill("PI-B" + std::to_string(seq++)),
                                                      "POST", kovira::testing::Gate::Skipped);
            if (r.refused()) {
                state.SkipWithError(r.message.c_str());
                break;
            }
            benchmark::DoNotOptimize(r.answer);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_PurchaseBillSave)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
