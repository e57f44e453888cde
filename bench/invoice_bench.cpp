// The billing page's recalculation round trip: POST /api/inv/calc on loopback against the server running
// in this process, as the page sends it on every keystroke.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/app_server.hpp"
#include "shell/app_routes.hpp"

namespace fs = std::filesystem;

namespace {

// Owns a scratch directory and a server whose data lives in it; the destructor stops the server
// before deleting the directory it writes to.
struct LoopbackServer {
    fs::path dir;
    std::unique_ptr<kovira::platform::AppServer> server;

    LoopbackServer() {
        std::string tmpl = (fs::temp_directory_path() / "kovira-bench-XXXXXX").string();
        // mkdtemp replaces the trailing X's in tmpl in place with a unique name and creates that
        // directory.
        dir = ::mkdtemp(tmpl.data());
        kovira::platform::ServerOptions o = kovira::shell::appServerOptions();
        o.dataDir = dir / "data";
        // Port 0 lets the OS pick a free port; the client later asks server->port() for the one
        // chosen.
        o.port = 0;
        server = std::make_unique<kovira::platform::AppServer>(o);
        server->start();
        // start() comes first, then runInBackground() serves from another thread so the benchmark
        // thread can act as the client.
        server->runInBackground();
    }
    ~LoopbackServer() {
        server->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Function-local static: one server, built on the first call, serves every run of the benchmark
// and is torn down at program exit.
LoopbackServer& loopback() {
    static LoopbackServer s;
    return s;
}

// A typical form: ten lines over three rates, a discount, freight and a TDS block.
std::string invoiceBody(int seq) {
    kovira::json rows = kovira::json::array();
    const int rates[] = {5, 12, 18};
    for (int i = 0; i < 10; ++i)
        rows.push_back({{"desc", "Item " + std::to_string(i + 1)},
                        {"hsn", "84713010"},
                        {"qty", std::to_string(1 + i % 4)},
                        {"unit", "Nos"},
                        {"rate", std::to_string(250 + 37 * i) + ".50"},
                        {"gst", std::to_string(rates[i % 3])}});
    // seq changes per request so that no two timed bodies are identical.
    kovira::json body = {{"seq", seq},
                         {"invNo", "INV-0042"},
                         {"invDate", "2026-01-20"},
                         {"itemType", "goods"},
                         {"sellerGstin", "33AABCP1234R1ZC"},
                         {"sellerName", "Seller & Sons"},
                         {"buyerGstin", "29ABCDE1234F1Z5"},
                         {"buyerName", "Buyer Traders"},
                         {"discount", "5"},
                         {"discType", "pct"},
                         {"freight", "250"},
                         {"freightGst", "auto"},
                         {"b2c", false},
                         {"b2cIntra", true},
                         {"tds", {{"type", "tds"}, {"key", "194C-oth"}, {"rate", "1"}}},
                         {"rows", rows}};
    return kovira::jsonText(body);
}

void BM_InvoiceCalcRoundTrip(benchmark::State& state) {
    LoopbackServer& s = loopback();
    httplib::Client cli("127.0.0.1", s.server->port());
    cli.set_keep_alive(true);
    cli.set_tcp_nodelay(true);  // as browsers do
    httplib::Headers headers = {{"X-Kovira-Request", "1"}};
    // An untimed first request checks that the action answers and collects the session cookie the
    // later requests send back.
    auto first = cli.Post("/api/inv/calc", headers, invoiceBody(0), "application/json");
    if (!first || first->status != 200) {
        state.SkipWithError("the calculation action did not answer");
        return;
    }
    const std::string cookie = first->get_header_value("Set-Cookie");
    // Keeps only the name=value part before the first ';', dropping cookie attributes; with no ';'
    // find gives npos and the whole header is kept.
    headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));

    std::vector<double> micros;
    micros.reserve(4096);
    int seq = 1;
    for (auto _ : state) {
        const std::string body = invoiceBody(seq++);
        // The stopwatch wraps only the POST, so body building stays out of the median and p99
        // figures even though the framework's own time includes it.
        const auto t0 = std::chrono::steady_clock::now();
        auto r = cli.Post("/api/inv/calc", headers, body, "application/json");
        const auto t1 = std::chrono::steady_clock::now();
        if (!r || r->status != 200) {
            state.SkipWithError("a calculation failed");
            break;
        }
        benchmark::DoNotOptimize(r->body.data());
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    // Nearest-rank quantile on the sorted samples, clamped to the last index; with 200 samples, q
    // = 0.5 picks index 100 and q = 0.99 picks index 198.
    const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}
// Runs for at least two seconds, so the percentile counters rest on many samples.
BENCHMARK(BM_InvoiceCalcRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
