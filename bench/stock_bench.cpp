// Stock valuation at the size of a busy trading client: 1,000 items over 1,000,000 movements, one FIFO
// walk per item, as the valuation report and the statements' closing stock run it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "stock/stock_fifo.hpp"

using namespace kovira::stock;

namespace {

struct Book {
    std::vector<Item> items;
    std::vector<Movement> moves;
};

Book book(int items, int moves) {
    Book b;
    for (int i = 0; i < items; ++i) {
        Item it;
        it.id = "STK" + std::to_string(i);
        it.name = "Item " + std::to_string(i);
        it.hsn = "7214";
        b.items.push_back(std::move(it));
    }
    b.moves.reserve(static_cast<size_t>(moves));
    for (int m = 0; m < moves; ++m) {
        Movement mv;
        mv.itemId = "STK" + std::to_string(m % items);
        mv.id = "MV" + std::to_string(m);
        const int day = 1 + (m / items) % 28;
        mv.date = "2026-0" + std::to_string(4 + (m / (items * 28)) % 6) + "-" + (day < 10 ? "0" : "") + std::to_string(day);
        // Two purchases for every sale, so layers build up and are consumed.
        mv.type = m % 3 == 2 ? "out" : "in";
        mv.qty = 5 + m % 7;
        mv.rate = mv.type == "in" ? 100 + m % 50 : 0;
        mv.pos = static_cast<size_t>(m);
        b.moves.push_back(std::move(mv));
    }
    return b;
}

void BM_StockValuation(benchmark::State& st) {
    const Book b = book(1000, static_cast<int>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(stockValuation(b.items, b.moves, "2026-09-30"));
    st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_StockValuation)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
