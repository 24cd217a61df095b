// The booklet of a whole class printed from a form template: 40 pupils, 3 periods, the seven
// DepEd domains (109 items), in the landscape design and in the standard one. The standard
// booklet of printdocs on the same payload is there for scale.
#include <benchmark/benchmark.h>

#include <string>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/fixture.hpp"

namespace {

using common::Json;

const Json& class_payload() {
    static const Json payload = printfixture::payload(40, {13, 11, 27, 5, 8, 21, 24}, 3);
    return payload;
}

template <class Build>
void run(benchmark::State& state, Build build) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = build();
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_TemplateBookletDivisionLandscape(benchmark::State& state) {
    const Json layout = sheetlayout::division_landscape_layout();
    run(state, [&] { return sheetlayout::build_booklet(class_payload(), layout); });
}
BENCHMARK(BM_TemplateBookletDivisionLandscape)->Unit(benchmark::kMillisecond);

void BM_TemplateBookletStandard(benchmark::State& state) {
    const Json layout = sheetlayout::default_layout();
    run(state, [&] { return sheetlayout::build_booklet(class_payload(), layout); });
}
BENCHMARK(BM_TemplateBookletStandard)->Unit(benchmark::kMillisecond);

void BM_StandardBookletForScale(benchmark::State& state) {
    run(state, [&] { return printdocs::build_booklet(class_payload()); });
}
BENCHMARK(BM_StandardBookletForScale)->Unit(benchmark::kMillisecond);

// One flow of all seven domain tables through the cell step, with an override and a merge.
void BM_CellHtmlSevenDomainTables(benchmark::State& state) {
    const Json& payload = class_payload();
    const Json periods = printdocs::detail::periods(payload);
    std::string tables;
    for (const Json& d : payload["domains"]) tables += printdocs::detail::domain_table(payload["pupils"][0], d, periods);
    const Json cells = {{"dom:gm/name", {{"fill", "#cfc"}}}, {"r3c1", {{"text", "<b>x</b>"}}}};
    const Json merges = Json::array({{{"at", "dom:fm/total"}, {"cols", 3}, {"rows", 1}}});
    run(state, [&] { return sheetlayout::cell_html(tables, cells, nullptr, merges); });
}
BENCHMARK(BM_CellHtmlSevenDomainTables)->Unit(benchmark::kMicrosecond);

}  // namespace
