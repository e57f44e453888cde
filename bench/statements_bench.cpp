// The statements over generated books of 10k, 100k and 1M journal lines: plain and movement trial
// balances, profit and loss, and the balance sheet (which reads the cumulative balance and the earlier
// years' profit in one pass).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "books/statements.hpp"

namespace {

using namespace kovira::books;

// The generated entries and a chart from ledger name to classification. The entries must stay put,
// because bookFor's Book points into them.
struct GeneratedBook {
    std::vector<JournalEntry> entries;
    std::map<std::string, Classification> chart;
};

// About `lines` lines in two-to-four-line entries over three years, 300 ledgers (a third of them parties).
const GeneratedBook& bookOf(int64_t lines) {
    // Keyed by line count, so each size is generated once per process and reused by all four
    // benchmarks.
    static std::map<int64_t, std::unique_ptr<GeneratedBook>> cache;
    auto& slot = cache[lines];
    if (slot) return *slot;
    slot = std::make_unique<GeneratedBook>();
    GeneratedBook& g = *slot;
    // The fixed seed makes every run generate the same book.
    std::mt19937_64 rng(7);
    std::vector<std::string> names;
    // Assigned by i % 6, so each of the six classifications covers 50 of the 300 ledgers.
    const Classification kinds[] = {{"BS", "Assets", "Sundry Debtors"},   {"BS", "Liabilities", "Sundry Creditors"},
                                    {"PL", "Income", "Sales Accounts"},   {"PL", "Expense", "Indirect Expenses"},
                                    {"BS", "Assets", "Bank Accounts"},    {"BS", "Capital", "Capital Account"}};
    for (int i = 0; i < 300; ++i) {
        names.push_back("Ledger " + std::to_string(i));
        g.chart[names.back()] = kinds[i % 6];
    }
    int64_t made = 0;
    int n = 0;
    while (made < lines) {
        JournalEntry e;
        e.id = "JE_" + std::to_string(++n);
        char date[16];
        // Days stop at 28, so every month yields a valid date. The year is one of three
        // consecutive years.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2023 + static_cast<int>(rng() % 3),
                      1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
        e.date = date;
        // k is between 1 and 3 debit lines. The single credit line added after them carries their
        // sum, so each entry balances with 2 to 4 lines.
        const int k = 1 + static_cast<int>(rng() % 3);
        int64_t total = 0;
        for (int i = 0; i < k; ++i) {
            // Each debit is an integer from 1 to 10,000,000.
            const int64_t a = 1 + static_cast<int64_t>(rng() % 10000000);
            e.lines.push_back(JournalLine{names[rng() % names.size()], "", a, 0, {}});
            total += a;
        }
        // The credit ledger is drawn at random, so it may be a ledger the same entry also debits.
        e.lines.push_back(JournalLine{names[rng() % names.size()], "", 0, total, {}});
        // The count is in lines, not entries. The loop stops after the entry that reaches the
        // target, so up to 3 extra lines can appear: asking for 10,000 can yield 10,003.
        made += static_cast<int64_t>(e.lines.size());
        g.entries.push_back(std::move(e));
    }
    return g;
}

Book bookFor(const GeneratedBook& g) {
    Book b;
    // entryPointers refers into g.entries. The static cache in bookOf keeps them alive for every
    // Book made here.
    b.entries = entryPointers(g.entries);
    const auto* chart = &g.chart;
    // Captures a pointer to the chart rather than a copy. A name missing from the chart is
    // classified "BS" with an empty side and the group it was asked with.
    b.classify = [chart](const std::string& name, const std::string& group) {
        auto it = chart->find(name);
        return it == chart->end() ? Classification{"BS", "", group} : it->second;
    };
    return b;
}

// Parsed once at static initialization and dereferenced unchecked, so "2024-25" must parse.
const Period kYear = *periodOf("2024-25");

void BM_TrialBalance(benchmark::State& state) {
    const Book b = bookFor(bookOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(accTrialBalance(b, kYear));
    // The items count uses the requested line count, not the exact number generated.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TrialBalanceWithMovements(benchmark::State& state) {
    const Book b = bookFor(bookOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(accTrialBalanceWithMovements(b, kYear));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ProfitAndLoss(benchmark::State& state) {
    const Book b = bookFor(bookOf(state.range(0)));
    // accPL takes a trial balance, so this timing includes building one on every iteration.
    for (auto _ : state) benchmark::DoNotOptimize(accPL(accTrialBalance(b, kYear)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BalanceSheet(benchmark::State& state) {
    const Book b = bookFor(bookOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(accBS(b, kYear));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_TrialBalance)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrialBalanceWithMovements)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProfitAndLoss)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BalanceSheet)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
