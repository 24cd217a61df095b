// Reading JSON: the cost per key must stay flat as one object grows (the complexity fit
// reports N log N at most, never N^2), with nlohmann's own reader into the same ordered
// type as the peer, which walks the keys of the object on every member.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace {

// One object of `keys` members ("k0": 0, ...); with `repeat`, every key given a second time.
std::string object_text(std::int64_t keys, bool repeat) {
    std::string s = "{";
    for (int pass = 0; pass < (repeat ? 2 : 1); ++pass)
        for (std::int64_t i = 0; i < keys; ++i) s += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    s += "\"end\": 0}";
    return s;
}

// `depth` nested objects, each with its child first and 32 keys after it, around an array of
// `items` numbers.
std::string nested_text(int depth, int items) {
    std::string head, tail, keys;
    for (int k = 0; k < 32; ++k) keys += ", \"k" + std::to_string(k) + "\": 0";
    for (int d = 0; d < depth; ++d) {
        head += "{\"v\": ";
        tail += keys + "}";
    }
    std::string inner = "[0";
    for (int i = 1; i < items; ++i) inner += ", 1";
    return head + inner + "]" + tail;
}

template <bool Peer>
void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        if constexpr (Peer) benchmark::DoNotOptimize(common::Json::parse(text));
        else benchmark::DoNotOptimize(common::parse_json(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <bool Peer>
void BM_ParseObjectKeys(benchmark::State& state) {
    parse<Peer>(state, object_text(state.range(0), false));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseObjectKeys<false>)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectKeys<true>)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity()->Unit(benchmark::kMillisecond);

// Every key twice: each repeat settled (first place, last value).
template <bool Peer>
void BM_ParseObjectRepeatedKeys(benchmark::State& state) {
    parse<Peer>(state, object_text(state.range(0), true));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseObjectRepeatedKeys<false>)->RangeMultiplier(4)->Range(1 << 10, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseObjectRepeatedKeys<true>)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity()->Unit(benchmark::kMillisecond);

// Objects that grow after a large child: the peer copies the child at every step.
template <bool Peer>
void BM_ParseNestedGrowingObjects(benchmark::State& state) {
    parse<Peer>(state, nested_text(static_cast<int>(state.range(0)), 50000));
}
BENCHMARK(BM_ParseNestedGrowingObjects<false>)->Arg(10)->Arg(150)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNestedGrowingObjects<true>)->Arg(10)->Arg(150)->Unit(benchmark::kMillisecond);

// Many small records, the usual shape: what the reader costs per byte.
template <bool Peer>
void BM_ParseRecords(benchmark::State& state) {
    std::string s = "[";
    for (int i = 0; i < 20000; ++i)
        s += std::string(i ? ", " : "") + R"({"firstName": "Juana", "lastName": "Dela Cruz", "lrn": "136900010001", "age": 5.5, "ticks": [true, false, 1, 0]})";
    parse<Peer>(state, s + "]");
}
BENCHMARK(BM_ParseRecords<false>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecords<true>)->Unit(benchmark::kMillisecond);

}  // namespace
