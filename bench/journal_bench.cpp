// The journal store at 10k, 100k and 1M lines: posting one entry, reading the book (from the file and
// from memory) and the trial-balance aggregation per ledger.
//
// The same program generates the books that bench/ledger_compare.py times against ledger-cli:
//   kovira_bench --journal-tool gen LINES DIR   writes DIR/store.db and DIR/ledger.dat (same transactions)
//   kovira_bench --journal-tool tb DIR [--print] opens DIR/store.db cold and prints the trial balance time
// (benchmark_main owns main(), so the tool mode is picked up before it runs.)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/ids.hpp"
#include "platform/journal_store.hpp"
#include "platform/local_store.hpp"
#include "platform/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovira;
using namespace kovira::books;
using kovira::platform::LocalStore;

// The book of the signed-in client "bench@kovira.in".
const std::string kBook = "u_bench_kovira_in_acc_journals";
// Entries pick ledgers from 240 names; ledgerName cycles six kinds, for example i = 7 gives
// "Purchase 1007".
constexpr int kLedgers = 240;

std::string ledgerName(int i) {
    static const char* kinds[] = {"Sales", "Purchase", "Debtor", "Creditor", "Expense", "Bank"};
    return std::string(kinds[i % 6]) + " " + std::to_string(1000 + i);
}

// Deterministic entries of 2 to 4 lines, dated across three financial years.
struct Generator {
    // Fixed seed: the benchmarks, the cached books and the tool's gen mode all produce the same
    // transactions for the same line count.
    SeededRandom rnd{20260401};
    int64_t n = 0;
    JournalEntry next() {
        JournalEntry e;
        // Adding 100000000 keeps ids at nine digits while n stays below 900,000,000.
        e.id = "JE_" + std::to_string(100000000 + n);
        // Up to 1094 days after 2024-04-01 spreads dates across three financial years.
        const Date d = addDays(Date{2024, 4, 1}, static_cast<int>(rnd.next() % 1095));
        e.date = isoDate(d);
        e.ref = "V-" + std::to_string(n);
        e.narration = "Generated voucher " + std::to_string(n);
        e.source = "manual";
        // rnd % 3 is 0 to 2, so each entry has 2 to 4 lines.
        const int lines = 2 + static_cast<int>(rnd.next() % 3);
        int64_t total = 0;
        // All lines but the last are debits; the last line credits their sum, so every generated
        // entry balances.
        for (int i = 0; i < lines - 1; ++i) {
            JournalLine l;
            l.ledger = ledgerName(static_cast<int>(rnd.next() % kLedgers));
            l.group = "Indirect Expenses";
            // Each debit is 100 to 10,000,099 paise, never zero.
            l.dr = Paise{100 + static_cast<int64_t>(rnd.next() % 10000000)};
            total += l.dr.v;
            e.lines.push_back(std::move(l));
        }
        JournalLine c;
        c.ledger = ledgerName(static_cast<int>(rnd.next() % kLedgers));
        c.group = "Bank Accounts";
        c.cr = Paise{total};
        e.lines.push_back(std::move(c));
        ++n;
        return e;
    }
};

// Writes `lines` journal lines into the store (and, when given, the same transactions as a ledger-cli file).
void generate(LocalStore& store, int64_t lines, std::ofstream* ledgerFile) {
    Generator g;
    int64_t written = 0;
    // Lines, not entries, are counted; since the check runs once per entry, the last entry can
    // overshoot the requested count by up to three lines.
    while (written < lines) {
        auto t = store.begin();
        // Up to 20,000 entries go into one transaction, and each transaction is committed before
        // the next starts.
        for (int k = 0; k < 20000 && written < lines; ++k) {
            JournalEntry e = g.next();
            written += static_cast<int64_t>(e.lines.size());
            if (ledgerFile) {
                std::string d = e.date;
                // ISO yyyy-mm-dd becomes yyyy/mm/dd for the ledger-cli file.
                d[4] = '/';
                d[7] = '/';
                *ledgerFile << d << " * " << e.ref << " " << e.narration << "\n";
                for (const auto& l : e.lines) {
                    // Signed amount, debit positive and credit negative; a credit of 12345 paise
                    // gives amt = -12345 and prints as -123.45.
                    const int64_t amt = (l.dr - l.cr).v;
                    const int64_t a = amt < 0 ? -amt : amt;
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", amt < 0 ? "-" : "", static_cast<long long>(a / 100),
                                  static_cast<long long>(a % 100));
                    *ledgerFile << "    " << l.ledger << "  " << buf << "\n";
                }
                *ledgerFile << "\n";
            }
            // Written to the ledger file first, because the entry is moved into the store here.
            journal_store::append(t, kBook, std::move(e));
        }
        auto r = t.commit();
        // A failed commit throws, leaving the directory without its ready marker.
        if (!r.ok) throw std::runtime_error("generating the book failed: " + r.error);
    }
}

fs::path cachedBook(int64_t lines) {
    const fs::path dir = fs::temp_directory_path() / ("kovira-journal-bench-" + std::to_string(lines));
    // The ready marker is written only after a complete generation, so a directory without it is
    // removed and rebuilt rather than reused half-written.
    if (fs::exists(dir / "ready")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        auto store = LocalStore::open(dir / "store.db");
        generate(*store, lines, nullptr);
    }
    std::ofstream(dir / "ready") << "1";
    return dir;
}

// ---- benchmarks -----------------------------------------------------------------------------------

void BM_JournalLoadFromFile(benchmark::State& state) {
    auto store = LocalStore::open(cachedBook(state.range(0)) / "store.db");
    for (auto _ : state) {
        // The cache is dropped on every iteration so each view is read from the file, not from
        // memory.
        journal_store::dropCache(*store);
        auto t = store->begin();
        auto v = journal_store::view(t, kBook);
        benchmark::DoNotOptimize(v->entries.size());
    }
}
BENCHMARK(BM_JournalLoadFromFile)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_JournalReadInMemory(benchmark::State& state) {
    auto store = LocalStore::open(cachedBook(state.range(0)) / "store.db");
    {
        auto t = store->begin();
        journal_store::view(t, kBook);
    }
    for (auto _ : state) {
        auto t = store->begin();
        auto v = journal_store::view(t, kBook);
        int64_t dr = 0;
        for (const auto& e : v->entries) dr += e->totalDr().v;
        benchmark::DoNotOptimize(dr);
    }
}
BENCHMARK(BM_JournalReadInMemory)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_JournalTrialBalanceFY(benchmark::State& state) {
    auto store = LocalStore::open(cachedBook(state.range(0)) / "store.db");
    const FyRange fy = accGetFYRange("2025-26");
    {
        auto t = store->begin();
        journal_store::ledgerTotals(t, kBook, fy.from, fy.to);  // the book and its line index, read once
    }
    for (auto _ : state) {
        auto t = store->begin();
        auto totals = journal_store::ledgerTotals(t, kBook, fy.from, fy.to);
        benchmark::DoNotOptimize(totals.data());
    }
}
BENCHMARK(BM_JournalTrialBalanceFY)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_JournalPostOne(benchmark::State& state) {
    // A copy of the cached book, so the posts do not grow it for the other benchmarks.
    const fs::path src = cachedBook(state.range(0));
    // A per-size directory, cleared first, so a leftover copy from an earlier run never carries
    // extra posts.
    const fs::path dir = fs::temp_directory_path() / ("kovira-journal-post-" + std::to_string(state.range(0)));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(src / "store.db", dir / "store.db");
    {
        auto store = LocalStore::open(dir / "store.db");
        platform::Workspace ws;
        ws.setUser(platform::Identity{"bench@kovira.in", "Bench", "client", "uid-bench"});
        int64_t n = 0;
        // Each post runs in its own RequestContext and commit, as one request would; n keeps the
        // refs distinct.
        auto postOne = [&] {
            platform::RequestContext ctx(ws, *store);
            json e = {{"date", "2026-05-01"},
                      {"ref", "P-" + std::to_string(n++)},
                      {"lines", json::array({{{"ledger", "Cash in Hand"}, {"dr", 118.0}, {"cr", 0}},
                                             {{"ledger", "Sales 1000"}, {"dr", 0}, {"cr", 118.0}}})}};
            auto r = accPost(ctx, e);
            // Counts as a success only when both the post and the commit succeed.
            return r.ok && ctx.commit();
        };
        // The first post of a session reads the book and its duplicate index; the loop times the next ones.
        if (!postOne()) state.SkipWithError("post failed");
        for (auto _ : state)
            if (!postOne()) state.SkipWithError("post failed");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_JournalPostOne)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// ---- tool mode ------------------------------------------------------------------------------------

int runTool(const std::vector<std::string>& args) {
    try {
        // gen LINES DIR: rebuilds DIR/store.db and writes the same transactions to DIR/ledger.dat.
        if (args.size() >= 3 && args[0] == "gen") {
            const int64_t lines = std::stoll(args[1]);
            const fs::path dir = args[2];
            fs::create_directories(dir);
            // The store and its WAL and SHM side files are deleted so the book starts empty rather
            // than appending to an old one.
            fs::remove(dir / "store.db");
            fs::remove(dir / "store.db-wal");
            fs::remove(dir / "store.db-shm");
            std::ofstream ledgerFile(dir / "ledger.dat");
            auto store = LocalStore::open(dir / "store.db");
            generate(*store, lines, &ledgerFile);
            return 0;
        }
        if (args.size() >= 2 && args[0] == "tb") {
            // The clock starts before the store opens, so the time printed includes the cold open
            // and load.
            const auto t0 = std::chrono::steady_clock::now();
            auto store = LocalStore::open(fs::path(args[1]) / "store.db");
            auto txn = store->begin();
            // No date range, so the totals cover the whole book.
            auto totals = journal_store::ledgerTotals(txn, kBook);
            const auto t1 = std::chrono::steady_clock::now();
            int64_t dr = 0, cr = 0;
            for (const auto& t : totals) {
                dr += t.drPaise;
                cr += t.crPaise;
            }
            if (args.size() >= 3 && args[2] == "--print")
                for (const auto& t : totals)
                    std::printf("%s\t%lld\n", t.ledger.c_str(), static_cast<long long>(t.drPaise - t.crPaise));
            std::fprintf(stderr, "ledgers=%zu dr=%lld cr=%lld ms=%.1f\n", totals.size(), static_cast<long long>(dr),
                         static_cast<long long>(cr),
                         std::chrono::duration<double, std::milli>(t1 - t0).count());
            // Exit codes: 0 when debits equal credits, 3 when they do not, 1 on an exception, 2 on
            // bad arguments.
            return dr == cr ? 0 : 3;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "journal tool: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: kovira_bench --journal-tool gen LINES DIR | tb DIR [--print]\n");
    return 2;
}

// Runs before benchmark_main's main() when the program was started in tool mode.
const int kToolMode = [] {
    // On Linux, /proc/self/cmdline holds the arguments separated by NUL bytes, so they are
    // readable before main() receives them.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string a;
    while (std::getline(in, a, '\0')) argv.push_back(a);
    // std::exit ends the program with the tool's code, so the benchmarks never run in tool mode.
    if (argv.size() >= 2 && argv[1] == "--journal-tool") std::exit(runTool({argv.begin() + 2, argv.end()}));
    return 0;
}();

}  // namespace
