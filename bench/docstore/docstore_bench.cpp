// Saving and opening a 2 MiB section document, against python3-cryptography's Fernet on the
// same bytes (fernet_peer.py beside this file). Prints the throughput ratios at the end.
#include <cstdio>
#include <map>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/support/peer.hpp"
#include "common/json.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using common::Json;

namespace {

// 2 MiB is 2,097,152 bytes; document() pads its text to exactly this length.
constexpr std::size_t DOC_BYTES = 2u * 1024u * 1024u;

// A section document of exactly 2 MiB: a class of pupils with their ticks, padded by a note.
const std::string& document() {
    // Built once; the loop's condition counts pupils, so it adds exactly 4000 with i running 0 to
    // 3999.
    static const std::string text = [] {
        Json doc = Json::object();
        doc["version"] = 2;
        doc["school"] = {{"name", "Paaralang Elementarya ng Bi\xc3\xb1" "an"}, {"schoolYear", "2026-2027"}};
        doc["section"] = {{"name", "Sampaguita"}, {"midyear", false}};
        Json pupils = Json::array();
        for (int i = 0; pupils.size() < 4000; ++i) {
            Json ticks = Json::array();
            for (int k = 0; k < 60; ++k) ticks.push_back((i + k) % 3 != 0);
            pupils.push_back({{"firstName", "Pupil " + std::to_string(i)},
                              {"lastName", "Dela Cruz"},
                              {"lrn", std::to_string(100000000000 + i)},
                              {"sex", i % 2 ? "M" : "F"},
                              {"bosy", ticks}});
        }
        doc["pupils"] = pupils;
        doc["notes"] = "";
        std::string s = common::dump_json(doc);
        // Pupils are dropped from the end until the text is at most DOC_BYTES - 64, so the padding
        // below is never negative and always at least 64 characters.
        while (s.size() > DOC_BYTES - 64) {
            doc["pupils"].erase(doc["pupils"].size() - 1);
            s = common::dump_json(doc);
        }
        // The note goes from empty to n plain 'n' characters, which need no escaping, so the text
        // grows by exactly n: a 2,090,000-byte text gets 7,152 of them and comes to 2,097,152.
        doc["notes"] = std::string(DOC_BYTES - s.size(), 'n');
        return common::dump_json(doc);
    }();
    return text;
}

struct Folder {
    // The process id keeps concurrent runs apart; removal takes an error_code so the destructor
    // never throws.
    fs::path path = fs::temp_directory_path() / ("kvbench-docstore-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
Folder& folder() {
    // Made on first use and removed by its destructor at program exit, after the peer has used it
    // too.
    static Folder f;
    return f;
}

void BM_EncryptDocument(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(docstore::encrypt_document(text));
    // Throughput is counted on the plaintext size, so MB/s means bytes of document text, as the
    // printed table says.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncryptDocument)->Unit(benchmark::kMillisecond);

void BM_DecryptDocument(benchmark::State& state) {
    const std::string& text = document();
    // Encrypted once outside the loop, so only decryption is timed.
    const std::string raw = docstore::encrypt_document(text);
    for (auto _ : state) benchmark::DoNotOptimize(docstore::decrypt_document(raw));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecryptDocument)->Unit(benchmark::kMillisecond);

void BM_SaveDocument(benchmark::State& state) {
    const std::string& text = document();
    const fs::path target = folder().path / "bench.kvsf";
    // Every iteration overwrites the same file; UseRealTime makes the figures include disk waits,
    // which CPU time would leave out.
    for (auto _ : state) docstore::write_document(target, text, docstore::SECTION, nullptr);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SaveDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenDocument(benchmark::State& state) {
    const std::string& text = document();
    const fs::path target = folder().path / "bench.kvsf";
    // One save before the loop so the file exists to be read.
    docstore::write_document(target, text, docstore::SECTION, nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(docstore::read_document(target));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenDocument)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's throughput for the comparison.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Megabytes per second, from the bytes_per_second counter that SetBytesProcessed produces,
    // divided by 10^6: 2,097,152 bytes in 10 ms records about 209.7.
    std::map<std::string, double> mb_per_s;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Runs without that counter are not recorded and drop out of the table.
            if (it != run.counters.end()) mb_per_s[run.run_name.function_name] = it->second.value / 1e6;
        }
    }
};

// The peer's throughputs, by operation.
Json python_peer() {
    const fs::path doc = folder().path / "document.json";
    // The peer gets the same plaintext, and the document key is written to a file that is fed on
    // standard input rather than placed in the command.
    platform::atomic_write(doc, document(), false);
    const fs::path key = folder().path / "key";
    platform::atomic_write(key, docstore::detail::document_key(), false);
    const std::string cmd = std::string("/usr/bin/python3 '") + KALVORO_BENCH_DIR + "/fernet_peer.py' '" +
                            doc.string() + "' < '" + key.string() + "'";
    Json peer = benchsupport::run_peer(cmd);
    // The key file is removed as soon as the peer returns; the rest of the folder goes at exit.
    fs::remove(key);
    return peer;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // The peer runs after Shutdown so it never overlaps the timed loops.
    const Json peer = python_peer();
    if (!peer.is_object()) {
        std::printf("\npython3-cryptography peer: not available\n");
        return 0;
    }
    std::printf("\n%zu-byte section document, MB/s (10^6 bytes of text per second)\n", document().size());
    std::printf("%-10s %12s %12s %8s\n", "operation", "this", "python", "ratio");
    // Each row pairs the peer's operation key with the benchmark name looked up in
    // reporter.mb_per_s.
    const std::pair<const char*, const char*> rows[] = {{"encrypt", "BM_EncryptDocument"},
                                                        {"decrypt", "BM_DecryptDocument"},
                                                        {"save", "BM_SaveDocument"},
                                                        {"open", "BM_OpenDocument"}};
    for (const auto& [op, bench] : rows) {
        auto it = reporter.mb_per_s.find(bench);
        if (it == reporter.mb_per_s.end() || !peer.contains(op)) continue;
        const double theirs = peer[op].get<double>();
        // The ratio here is throughput, this over Python, so higher is faster: 400 against 200
        // MB/s prints 2.00x.
        std::printf("%-10s %12.1f %12.1f %7.2fx\n", op, it->second, theirs, it->second / theirs);
    }
    return 0;
}
