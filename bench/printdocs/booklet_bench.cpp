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

// The same class with the longest texts sheets are packed for: 120-character items and three
// notes of 200 characters per period, so every item's lines are estimated and notes run on.
void BM_BookletLongTexts(benchmark::State& state) {
    static const common::Json payload = [] {
        common::Json p = class_payload();
        for (common::Json& domain : p["domains"]) {
            int i = 0;
            for (common::Json& item : domain["items"]) item = printfixture::sentence(120, i++);
        }
        for (common::Json& pupil : p["pupils"])
            for (auto& [key, summary] : pupil["summaries"].items())
                summary["notes"] = {printfixture::sentence(200, 1), printfixture::sentence(200, 2),
                                    printfixture::sentence(200, 3)};
        return p;
    }();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string html = printdocs::build_booklet(payload);
        bytes = html.size();
        benchmark::DoNotOptimize(html.data());
    }
    report_size(state, bytes);
}
BENCHMARK(BM_BookletLongTexts)->Unit(benchmark::kMillisecond);

}  // namespace
