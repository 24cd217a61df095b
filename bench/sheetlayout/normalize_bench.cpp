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

// Sheets sharing one key: each is made unique with "_" (only the first MAX_SHEETS are kept).
void BM_NormalizeSheetsSharingOneKey(benchmark::State& state) {
    Json sheets = Json::array();
    for (int64_t i = 0; i < state.range(0); ++i) sheets.push_back(Json::object({{"key", "a"}}));
    const Json layout = Json::object({{"sheets", sheets}});
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormalizeSheetsSharingOneKey)->RangeMultiplier(4)->Range(128, 8192)->Complexity();

// One block with many cell overrides and style entries: objects built key by key (past
// MAX_CELLS and MAX_STYLE_ENTRIES only the first are looked at).
void BM_NormalizeLargeObjects(benchmark::State& state) {
    Json cells = Json::object(), style = Json::object();
    auto& c = static_cast<Json::object_t::Container&>(cells.get_ref<Json::object_t&>());
    auto& s = static_cast<Json::object_t::Container&>(style.get_ref<Json::object_t&>());
    for (int64_t i = 0; i < state.range(0); ++i) {
        c.emplace_back(std::to_string(i), Json::object({{"text", "<b>x</b>"}, {"fill", "#eee"}}));
        s.emplace_back("s" + std::to_string(i), "1px solid");
    }
    Json block = Json::object({{"type", "summaryTable"}, {"cells", cells}, {"style", style}});
    const Json layout = Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({block})}})})}});
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NormalizeLargeObjects)->RangeMultiplier(8)->Range(1000, 64000)->Complexity()->Unit(benchmark::kMillisecond);

// One block with N cell overrides, style entries, merges and domains and a rich text of 10 N
// characters of markup: past the caps the cost stays flat.
void BM_NormalizeBlockPartsPastTheirCaps(benchmark::State& state) {
    Json cells = Json::object(), style = Json::object(), merges = Json::array(), domains = Json::array();
    auto& c = static_cast<Json::object_t::Container&>(cells.get_ref<Json::object_t&>());
    auto& s = static_cast<Json::object_t::Container&>(style.get_ref<Json::object_t&>());
    std::string rich;
    for (int64_t i = 0; i < state.range(0); ++i) {
        c.emplace_back(std::to_string(i), Json::object({{"text", "<b>x</b>"}, {"fill", "#eee"}}));
        s.emplace_back("s" + std::to_string(i), "1px solid");
        merges.push_back(Json::object({{"at", std::to_string(i)}, {"cols", 2}}));
        domains.push_back("gm");
        rich += "<b>ab</b> ";
    }
    Json block = Json::object({{"type", "domainFlow"}, {"cells", cells}, {"style", style}, {"merges", merges},
                               {"domains", domains}, {"rich", rich}});
    const Json layout = Json::object({{"sheets", Json::array({Json::object({{"blocks", Json::array({block})}})})}});
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
}
BENCHMARK(BM_NormalizeBlockPartsPastTheirCaps)->RangeMultiplier(8)->Range(1000, 512000)->Unit(benchmark::kMillisecond);

// A sheet of many blocks (only the first MAX_BLOCKS are kept).
void BM_NormalizeManyBlocks(benchmark::State& state) {
    Json blocks = Json::array();
    for (int64_t i = 0; i < state.range(0); ++i) blocks.push_back(Json::object({{"type", "box"}, {"x", i % 200}}));
    const Json layout = Json::object({{"sheets", Json::array({Json::object({{"blocks", blocks}})})}});
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::normalize(layout));
}
BENCHMARK(BM_NormalizeManyBlocks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Building the design itself (pictures from the cache), for scale.
void BM_BuildDivisionLandscape(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::division_landscape_layout());
}
BENCHMARK(BM_BuildDivisionLandscape);

}  // namespace
