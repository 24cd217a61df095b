// Reading a 50-learner School Form 1 register from .xlsx and from .xls, against python3-openpyxl in
// read-only mode and python3-xlrd reading the same files (register_peer.py beside this file), side
// by side: the cell grid alone (what the peers do) and the whole reading (grid, recognition,
// header, learners). Prints the time ratios at the end.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/peer.hpp"
#include "common/json.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

using common::Json;

namespace {

const std::string SEEDS = std::string(KALVORO_SOURCE_DIR) + "/tests/rosterread/fuzz/seeds/";
const std::string XLSX = SEEDS + "register-openpyxl.xlsx";
const std::string XLS = SEEDS + "register-xlwt.xls";

void BM_GridXlsx(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rosterread::detail::load(XLSX));
}
BENCHMARK(BM_GridXlsx)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GridXls(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rosterread::detail::load(XLS));
}
BENCHMARK(BM_GridXls)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadXlsx(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rosterread::read(XLSX));
}
BENCHMARK(BM_ReadXlsx)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadXls(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rosterread::read(XLS));
}
BENCHMARK(BM_ReadXls)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each benchmark's CPU time per call in ms (the peer measures CPU time too).
class TimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) ms[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
};

Json python_peer() {
    const std::string cmd = std::string("/usr/bin/python3 '") + KALVORO_BENCH_DIR + "/register_peer.py' '" + XLSX +
                            "' '" + XLS + "'";
    return benchsupport::run_peer(cmd);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const Json peer = python_peer();
    if (!peer.is_object()) {
        std::printf("\nPython peer: not available\n");
        return 0;
    }
    std::printf("\n50-learner register, CPU ms per read (speed-up: python / this, higher is faster)\n");
    std::printf("%-36s %10s %10s %9s\n", "reading", "this", "python", "speed-up");
    const struct {
        const char* label;
        const char* bench;
        const char* op;
    } rows[] = {{".xlsx grid vs openpyxl (read-only)", "BM_GridXlsx", "openpyxl"},
                {".xlsx whole reading vs openpyxl", "BM_ReadXlsx", "openpyxl"},
                {".xls grid vs xlrd", "BM_GridXls", "xlrd"},
                {".xls whole reading vs xlrd", "BM_ReadXls", "xlrd"}};
    for (const auto& row : rows) {
        auto it = reporter.ms.find(row.bench);
        if (it == reporter.ms.end() || !peer.contains(row.op)) continue;
        const double theirs = peer[row.op].get<double>();
        std::printf("%-36s %10.3f %10.3f %8.1fx\n", row.label, it->second, theirs, theirs / it->second);
    }
    return 0;
}
