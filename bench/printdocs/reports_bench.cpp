// The class reports of a full class: 40 pupils, 3 periods, the seven domains.
#include <benchmark/benchmark.h>

#include <string>

#include "printdocs/printdocs.hpp"
#include "tests/printdocs/fixture.hpp"

namespace {

// Built once, on first use, so building the fixture stays outside every timed loop.
const common::Json& class_payload() {
    static const common::Json payload = printfixture::payload(40, {16, 18, 20, 16, 18, 17, 15}, 3);
    return payload;
}

// Takes the builder as a template argument, so one body serves both reports; Name gives each
// instance its own label.
template <std::string (*Build)(const common::Json&)>
void BM_Report(benchmark::State& state) {
    const common::Json& payload = class_payload();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = Build(payload);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    // Multiplies the iteration count by the last output's size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Report<printdocs::build_consolidated>)->Name("BM_Consolidated")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Report<printdocs::build_progress>)->Name("BM_Progress")->Unit(benchmark::kMillisecond);

}  // namespace
