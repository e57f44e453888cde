// Throughput of the money helpers every total, register and report goes through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/money.hpp"

namespace {

// Typical amounts: paise values, tax products with binary noise, a few large and negative ones.
std::vector<double> sampleAmounts() {
    std::vector<double> v;
    v.reserve(4096);
    // Fixed non-zero seed for a xorshift generator: xorshift never leaves a non-zero state, and
    // the same seed yields the same 4096 amounts on every run, so timings compare across builds.
    uint32_t s = 2463534242u;
    auto next = [&] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    const double rates[] = {0, 0.25, 3, 5, 12, 18, 28};
    for (int i = 0; i < 4096; ++i) {
        // next() % 10000000 gives 0 to 9,999,999, and dividing by 100 turns it into rupees with
        // paise, 0.00 to 99,999.99.
        const double base = static_cast<double>(next() % 10000000) / 100.0;
        switch (i % 4) {
            case 0: v.push_back(base); break;
            // Rate products carry binary noise; for example 1234.56 * 18 / 100 is not exactly
            // 222.2208 as a double.
            case 1: v.push_back(base * rates[next() % 7] / 100.0); break;
            case 2: v.push_back(-base); break;
            // Large amounts with a half-paisa tail, for example 99,999.99 * 1000 + 0.005 ≈
            // 99,999,990.005.
            default: v.push_back(base * 1000.0 + 0.005); break;
        }
    }
    return v;
}

void BM_round2(benchmark::State& state) {
    const auto amounts = sampleAmounts();
    size_t i = 0;
    for (auto _ : state) {
        // Masking with 4095 wraps the index over the 4096 samples because 4096 is a power of two;
        // DoNotOptimize keeps the call from being dropped.
        benchmark::DoNotOptimize(kovira::round2(amounts[i++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_round2);

void BM_fmt(benchmark::State& state) {
    const auto amounts = sampleAmounts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovira::fmt(amounts[i++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_fmt);

void BM_toFixed2(benchmark::State& state) {
    const auto amounts = sampleAmounts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovira::toFixed(amounts[i++ & 4095], 2));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_toFixed2);

void BM_jsNumberText(benchmark::State& state) {
    const auto amounts = sampleAmounts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kovira::jsNumberText(amounts[i++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_jsNumberText);

}  // namespace
