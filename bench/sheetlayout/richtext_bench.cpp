// Rich-text cleaning of the longest source a block keeps (MAX_RICH_SOURCE characters), by kind
// of text, against the cleaner that scanned the whole text once per dropped element and kind.
#include <benchmark/benchmark.h>

#include <string>

#include "sheetlayout/sheetlayout.hpp"
#include "tests/sheetlayout/richtext_reference.hpp"

namespace {

using common::Json;

// 0: all "<"; 1: dense kept tags; 2: dense tags of dropped elements; 3: plain text.
Json text_of_kind(int64_t kind) {
    const char* unit[] = {"<", "<b>ab</b><span style=\"color:red\">x</span>",
                          "<script>x</script>y<style>z</style><svg/><link href=a>b", "plain words "};
    std::string s;
    while (s.size() < sheetlayout::MAX_RICH_SOURCE) s += unit[kind];
    s.resize(sheetlayout::MAX_RICH_SOURCE);
    return s;
}

template <std::string (*Clean)(const Json&)>
void run(benchmark::State& state) {
    const Json text = text_of_kind(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Clean(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.get_ref<const std::string&>().size()));
}

void BM_SanitizeRich(benchmark::State& state) { run<sheetlayout::sanitize_rich>(state); }
BENCHMARK(BM_SanitizeRich)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_SanitizeRichReference(benchmark::State& state) { run<sheetlayout::reference::sanitize_rich>(state); }
BENCHMARK(BM_SanitizeRichReference)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
