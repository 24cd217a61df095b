// The designer's previews of the landscape design on the sample pupil, as the page asks for
// them on every edit: the whole overview and one canvas page. The gallery's two pages and the
// sample payload alone are there for scale.
#include <benchmark/benchmark.h>

#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/fixture.hpp"

namespace {

using common::Json;

// The seven DepEd domains (109 items) and three periods, as an open section passes them.
const Json& instrument() {
    static const Json inst = [] {
        const Json p = printfixture::payload(1, {13, 11, 27, 5, 8, 21, 24}, 3);
        return Json{{"domains", p["domains"]}, {"periods", p["periods"]}, {"school", p["school"]}};
    }();
    return inst;
}

void BM_PreviewSheetsDivisionLandscape(benchmark::State& state) {
    const Json layout = sheetlayout::division_landscape_layout();
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::preview_sheets(layout, instrument(), "#dzWrap"));
}
BENCHMARK(BM_PreviewSheetsDivisionLandscape)->Unit(benchmark::kMillisecond);

void BM_BuildPreviewDivisionLandscape(benchmark::State& state) {
    const Json layout = sheetlayout::division_landscape_layout();
    const Json role = layout["sheets"].back()["key"];
    for (auto _ : state)
        benchmark::DoNotOptimize(sheetlayout::build_preview(layout, role, instrument(), "#dzPaper", 0));
}
BENCHMARK(BM_BuildPreviewDivisionLandscape)->Unit(benchmark::kMillisecond);

void BM_PreviewPagesDivisionLandscape(benchmark::State& state) {
    const Json layout = sheetlayout::division_landscape_layout();
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::preview_pages(layout, instrument()));
}
BENCHMARK(BM_PreviewPagesDivisionLandscape)->Unit(benchmark::kMillisecond);

void BM_SamplePayload(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(sheetlayout::sample_payload(instrument()));
}
BENCHMARK(BM_SamplePayload)->Unit(benchmark::kMicrosecond);

}  // namespace
