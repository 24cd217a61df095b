// Printable documents of a full class: 40 pupils, 3 periods, 7 domains of about 120 items.
#include <benchmark/benchmark.h>

#include <string>

#include "printdocs/printdocs.hpp"
#include "tests/printdocs/fixture.hpp"

namespace {

const common::Json& class_payload() {
    static const common::Json payload = [] {
        common::Json p = printfixture::payload(40, {16, 18, 20, 16, 18, 17, 15}, 3);
        return p;
    }();
    return payload;
}

void report_size(benchmark::State& state, std::size_t bytes) {
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Booklet(benchmark::State& state) {
    const common::Json& payload = class_payload();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = printdocs::build_booklet(payload);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    report_size(state, bytes);
}
BENCHMARK(BM_Booklet)->Unit(benchmark::kMillisecond);

}  // namespace
