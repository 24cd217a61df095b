// Reading a 50-learner School Form 1 register saved by LibreOffice Calc, by python3-openpyxl and
// by python3-xlwt (fixtures/, see the README there), against python3-openpyxl in read-only mode
// (.xlsx) and python3-xlrd (.xls) reading the same files (register_peer.py beside this file), in
// one run: the cell grid alone (what the peers do) and the whole reading (grid, recognition,
// header, learners). Prints the times side by side and their ratios at the end.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/peer.hpp"
#include "common/json.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

using common::Json;

namespace {

const std::string FIXTURES = std::string(KALVORO_BENCH_DIR) + "/fixtures/";
const std::vector<std::string> FILES = {"register-libreoffice.xlsx", "register-openpyxl.xlsx",
                                        "register-libreoffice.xls", "register-xlwt.xls"};

// Keeps each benchmark's CPU time per call in ms (the peer measures CPU time too).
class TimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) ms[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const std::string& file : FILES) {
        const std::string path = FIXTURES + file;
        benchmark::RegisterBenchmark(("grid/" + file).c_str(), [path](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(rosterread::detail::load(path));
        })->Unit(benchmark::kMillisecond)->MinTime(2.0);
        benchmark::RegisterBenchmark(("read/" + file).c_str(), [path](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(rosterread::read(path));
        })->Unit(benchmark::kMillisecond)->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::string cmd = std::string("/usr/bin/python3 '") + KALVORO_BENCH_DIR + "/register_peer.py'";
    for (const std::string& file : FILES) cmd += " '" + FIXTURES + file + "'";
    const Json peer = benchsupport::run_peer(cmd);
    if (!peer.is_object()) {
        std::printf("\nPython peer: not available\n");
        return 0;
    }
    std::printf("\n50-learner register, CPU ms per read; speed-up = peer / this (higher is faster)\n");
    std::printf("%-26s %9s %9s %9s %-9s %9s %9s\n", "file", "grid", "reading", "peer", "", "grid x", "reading x");
    for (const std::string& file : FILES) {
        auto grid = reporter.ms.find("grid/" + file), whole = reporter.ms.find("read/" + file);
        if (grid == reporter.ms.end() || whole == reporter.ms.end() || !peer.contains(file)) continue;
        const double theirs = peer[file]["ms"].get<double>();
        std::printf("%-26s %9.3f %9.3f %9.3f %-9s %8.1fx %8.1fx\n", file.c_str(), grid->second, whole->second, theirs,
                    peer[file]["peer"].get<std::string>().c_str(), theirs / grid->second, theirs / whole->second);
    }
    return 0;
}
