// Reading a 50-learner School Form 1 register saved by LibreOffice Calc, by python3-openpyxl and
// by python3-xlwt (fixtures/, see the README there), against python3-openpyxl in read-only mode
// (.xlsx) and python3-xlrd (.xls) reading the same files (register_peer.py beside this file), in
// one run: the cell grid alone (what the peers do) and the whole reading (grid, recognition,
// header, learners). Prints the times side by side and their ratios at the end.
//
// A shared machine changes speed from one minute to the next, so the two sides take turns: a
// few rounds, each timing this side and then the peer, and each side's best round is compared.
#include <algorithm>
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

constexpr int ROUNDS = 3;
constexpr double SECONDS_PER_TURN = 0.7;

// Keeps each benchmark's best CPU time per call in ms over the rounds (the peer measures CPU
// time too).
class TimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double t = run.GetAdjustedCPUTime();
            auto [at, fresh] = ms.emplace(run.run_name.function_name, t);
            if (!fresh) at->second = std::min(at->second, t);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (const std::string& file : FILES) {
        const std::string path = FIXTURES + file;
        benchmark::RegisterBenchmark(("grid/" + file).c_str(), [path](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(rosterread::detail::load(path));
        })->Unit(benchmark::kMillisecond)->MinTime(SECONDS_PER_TURN);
        benchmark::RegisterBenchmark(("read/" + file).c_str(), [path](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(rosterread::read(path));
        })->Unit(benchmark::kMillisecond)->MinTime(SECONDS_PER_TURN);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    std::string cmd = std::string("/usr/bin/python3 '") + KALVORO_BENCH_DIR + "/register_peer.py' " +
                      std::to_string(SECONDS_PER_TURN);
    for (const std::string& file : FILES) cmd += " '" + FIXTURES + file + "'";
    Json peer;  // each file's best round
    for (int round = 0; round < ROUNDS; ++round) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
        const Json turn = benchsupport::run_peer(cmd);
        if (!turn.is_object()) continue;
        for (const auto& [file, timing] : turn.items()) {
            if (!peer.contains(file) || timing["ms"].get<double>() < peer[file]["ms"].get<double>()) peer[file] = timing;
        }
    }
    benchmark::Shutdown();

    if (!peer.is_object()) {
        std::printf("\nPython peer: not available\n");
        return 0;
    }
    std::printf("\n50-learner register, CPU ms per read, best of %d rounds taken in turn with the peer;\n"
                "speed-up = peer / this (higher is faster)\n",
                ROUNDS);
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
