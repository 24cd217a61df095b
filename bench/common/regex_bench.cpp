// Substitution and iteration over long texts: the cost per byte must stay flat as the text
// grows (the complexity fit below reports N, not N^2).
#include <benchmark/benchmark.h>

#include <string>

#include "common/regex.hpp"

namespace {

// Mixed ASCII and multi-byte text of about `bytes` bytes.
std::string text_of(std::size_t bytes) {
    const std::string piece = "Ni\xC3\xB1o 12 \xE5\xB9\xBC\xE7\xA8\x9A x \xF0\x9F\x98\x80 ab\n";
    std::string s;
    s.reserve(bytes + piece.size());
    while (s.size() < bytes) s += piece;
    return s;
}

void run(benchmark::State& state, const common::Regex& re, bool iterate) {
    const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        if (iterate) benchmark::DoNotOptimize(re.find_all(text).size());
        else benchmark::DoNotOptimize(re.sub(text, "#"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(static_cast<int64_t>(text.size()));
}

void BM_SubDigits(benchmark::State& state) { run(state, common::Regex(R"(\d+)"), false); }
void BM_SubEmptyEverywhere(benchmark::State& state) { run(state, common::Regex("z*"), false); }
void BM_FindAllWords(benchmark::State& state) { run(state, common::Regex(R"(\w+)"), true); }

BENCHMARK(BM_SubDigits)->RangeMultiplier(2)->Range(1 << 20, 8 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_SubEmptyEverywhere)->RangeMultiplier(2)->Range(1 << 20, 8 << 20)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_FindAllWords)->RangeMultiplier(2)->Range(1 << 20, 8 << 20)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
