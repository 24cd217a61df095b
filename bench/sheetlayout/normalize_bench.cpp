// Normalisation of the landscape design, pictures included: the work done whenever a preset
// is applied, a template is loaded or a design seal is computed.
#include <benchmark/benchmark.h>

#include "sheetlayout/sheetlayout.hpp"

namespace {

using common::Json;

std::size_t text_bytes(const Json& v) { return common::dump_json(v, common::compact_form()).size(); }

void BM_NormalizeDivisionLandscape(benchmark::State& state) {
    const Json layout = sheetlayout::division_landscape_layout();
    const std::size_t bytes = text_bytes(layout);
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["layout_bytes"] = static_cast<double>(bytes);
    state.counters["asset_bytes"] = static_cast<double>(text_bytes(layout["assets"]));
}
BENCHMARK(BM_NormalizeDivisionLandscape);

// The same design without its pictures: what the blocks alone cost.
void BM_NormalizeDivisionLandscapeNoPictures(benchmark::State& state) {
    Json layout = sheetlayout::division_landscape_layout();
    layout["assets"] = Json::object();
    const std::size_t bytes = text_bytes(layout);
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["layout_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NormalizeDivisionLandscapeNoPictures);

// Building the design itself (pictures from the cache), for scale.
void BM_BuildDivisionLandscape(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::division_landscape_layout());
}
BENCHMARK(BM_BuildDivisionLandscape);

}  // namespace
