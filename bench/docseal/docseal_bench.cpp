// Sealing a form template (the standard design with its school header): make, verify and the
// test a save runs (broken), and make against Python's hashlib.pbkdf2_hmac with the same rounds
// (seal_peer.py beside this file), side by side. Prints the time ratios at the end.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/support/peer.hpp"
#include "bench/support/scratch.hpp"
#include "common/json.hpp"
#include "docseal/detail.hpp"
#include "docseal/docseal.hpp"
#include "sheetlayout/sheetlayout.hpp"

using common::Json;

namespace {

const std::string PASSWORD = "sampaguita 2026";

// Built once on first call as a function-local static, then shared by every benchmark and by the
// peer's input, so all timings and the Python side work from the same template object.
const Json& document() {
    static const Json doc = [] {
        Json d = Json::object();
        d["version"] = 2;
        d["school"] = {{"region", "Region IV-A"}, {"division", "Laguna"}, {"district", "Calamba East"},
                       {"school", "Sto. Ni\xc3\xb1o Elementary School"}, {"address", "Brgy. Real"},
                       {"schoolYear", "2026-2027"}, {"teacher", "Ma. Reyes"}, {"principal", "J. Santos"}};
        d["layout"] = sheetlayout::preset("standard");
        return d;
    }();
    return doc;
}

// The same template with a 1 MB picture among its assets: the canonical text grows with it.
const Json& document_with_picture() {
    // Copies the base template and adds the picture before sealing, so the stored lock is made
    // over the grown layout and broken() is timed against a document whose lock was computed on
    // that same large text.
    static const Json doc = [] {
        Json d = document();
        d["layout"]["assets"]["photo"] = "data:image/png;base64," + std::string(1000000, 'A');
        d["lock"] = docseal::make(d, PASSWORD, "", true, true);
        return d;
    }();
    return doc;
}

// Each iteration is a full make, which main later sets against both the peer's bare derivation and
// its full make; MinTime 2.0 gives these slow iterations enough repeats.
void BM_Make(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(docseal::make(document(), PASSWORD, "Ma. Reyes", true, true));
}
BENCHMARK(BM_Make)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Verify(benchmark::State& state) {
    // The lock is made once outside the loop, so only verify is timed.
    const Json lock = docseal::make(document(), PASSWORD, "", true, true);
    for (auto _ : state) benchmark::DoNotOptimize(docseal::verify(lock, PASSWORD));
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BrokenWithPicture(benchmark::State& state) {
    // Taking the reference before the loop builds the static (and runs its make) outside the
    // timing.
    const Json& doc = document_with_picture();
    for (auto _ : state) benchmark::DoNotOptimize(docseal::broken(doc));
}
BENCHMARK(BM_BrokenWithPicture)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per call in ms.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by function name in the benchmark's unit (milliseconds here); a later run of the same
    // name overwrites the earlier one.
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) ms[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
};

// The peer's milliseconds per call, by operation.
Json python_peer() {
    // A fresh lock is made only for its salt, so the peer derives from the same password, salt,
    // canonical layout and school header as make.
    const Json lock = docseal::make(document(), PASSWORD, "", true, true);
    const Json input = {{"password", PASSWORD},
                        {"salt", lock["salt"]},
                        {"layout", docseal::detail::canonical_layout(document())},
                        {"school", document()["school"]}};
    const benchsupport::ScratchFolder folder("kvbench-docseal");
    const std::string path = (folder.path() / "input.json").string();
    // Written in binary mode so the exact bytes of dump_json reach the script on its standard
    // input.
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        const std::string text = common::dump_json(input);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // KALVORO_BENCH_DIR is a compile-time macro; the paths are single-quoted so a space in them
    // does not split the shell command.
    const std::string cmd = std::string("/usr/bin/python3 '") + KALVORO_BENCH_DIR + "/seal_peer.py' < '" + path + "'";
    return benchsupport::run_peer(cmd);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The peer runs only after every benchmark has finished, so the Python process never competes
    // with the timed loops.
    const Json peer = python_peer();
    // A non-object result from run_peer is taken as no peer; the run still exits 0 after its own
    // results.
    if (!peer.is_object()) {
        std::printf("\nPython hashlib peer: not available\n");
        return 0;
    }
    std::printf("\n%d rounds of PBKDF2-HMAC-SHA256, ms per call (ratio: this / python, lower is faster)\n",
                docseal::detail::ROUNDS);
    std::printf("%-34s %10s %10s %8s\n", "operation", "this", "python", "ratio");
    // Each row pairs a label, a benchmark name looked up in reporter.ms and an operation key in
    // the peer's JSON; BM_Make appears twice, against derivation alone and against derivation plus
    // both seals.
    const struct {
        const char* label;
        const char* bench;
        const char* op;
    } rows[] = {{"make vs hashlib.pbkdf2_hmac", "BM_Make", "derive"},
                {"verify vs hashlib.pbkdf2_hmac", "BM_Verify", "derive"},
                {"make vs pbkdf2_hmac + both seals", "BM_Make", "make"}};
    for (const auto& row : rows) {
        auto it = reporter.ms.find(row.bench);
        // A row is skipped when either side is absent, as when a filter left its benchmark out.
        if (it == reporter.ms.end() || !peer.contains(row.op)) continue;
        const double theirs = peer[row.op].get<double>();
        // The ratio is this time over Python's: 120 ms against 100 ms prints 1.200x, slower.
        std::printf("%-34s %10.2f %10.2f %7.3fx\n", row.label, it->second, theirs, it->second / theirs);
    }
    return 0;
}
