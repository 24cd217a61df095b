// A save and an open of a 45-pupil section file as the program makes them, in a folder holding
// 0, 1,000 or 10,000 other files: a save by rename, a save in place (the file has a second hard
// link, in another folder), and an open (docstore::recover_document, then docstore::read_any). The
// peer, in the same run:
// the same bytes written to a temporary file, synced as a save is, and renamed over the file; and
// a plain read of the file. Prints each against its peer at the end. Everything is made under one
// temporary folder and removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/docstore/classes.hpp"
#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

// A section of 45 pupils.
const std::string& section_text() {
    static const std::string text = benchclasses::class_text(45);
    return text;
}

struct Root {
    fs::path path = fs::temp_directory_path() / ("kvbench-section-folder-" + std::to_string(::getpid()));
    Root() { fs::create_directories(path / "links"); }
    ~Root() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
std::unique_ptr<Root>& root() {
    static std::unique_ptr<Root> r = std::make_unique<Root>();
    return r;
}

// The section file of a folder holding `others` other files, made once for every benchmark of
// that size (a benchmark's function runs several times).
fs::path section_in_folder_of(std::int64_t others) {
    static std::map<std::int64_t, fs::path> made;
    if (auto it = made.find(others); it != made.end()) return it->second;
    const fs::path folder = root()->path / ("class-" + std::to_string(others));
    fs::create_directories(folder);
    for (std::int64_t i = 0; i < others; ++i) {
        const fs::path other = folder / ("Section " + std::to_string(i) + ".kvsf");
        if (FILE* f = std::fopen(other.c_str(), "wb")) {
            std::fputs("{}", f);
            std::fclose(f);
        }
    }
    const fs::path file = folder / "Sampaguita.kvsf";
    docstore::write_document(file, section_text(), docstore::SECTION, nullptr);
    return made[others] = file;
}

// The bytes a save writes: the file's own, as the first save left them.
const std::string& file_bytes() {
    static const std::string bytes = platform::read_file(section_in_folder_of(0), 1u << 24);
    return bytes;
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

void BM_SaveRenamed(benchmark::State& state) {
    const fs::path file = section_in_folder_of(state.range(0));
    for (auto _ : state) docstore::write_document(file, section_text(), docstore::SECTION, nullptr);
}

void BM_SaveInPlace(benchmark::State& state) {
    const fs::path file = section_in_folder_of(state.range(0));
    const fs::path link = root()->path / "links" / file.parent_path().filename();
    fs::create_hard_link(file, link);
    for (auto _ : state) docstore::write_document(file, section_text(), docstore::SECTION, nullptr);
    // Checked once, outside the timing: the other name saw the saves, so they were in place.
    if (platform::read_file(link, 1u << 24) != platform::read_file(file, 1u << 24)) fail(state, "not written in place");
    fs::remove(link);
}

void BM_Open(benchmark::State& state) {
    const fs::path file = section_in_folder_of(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(docstore::recover_document(file, nullptr));
        benchmark::DoNotOptimize(docstore::read_any(file));
    }
}

void BM_PeerSave(benchmark::State& state) {
    const fs::path file = section_in_folder_of(state.range(0));
    const fs::path temp = file.string() + ".peer";
    const std::string& bytes = file_bytes();
    for (auto _ : state) {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), file.c_str()) != 0) {
            fail(state, "the peer's save failed");
            break;
        }
    }
}

void BM_PeerOpen(benchmark::State& state) {
    const fs::path file = section_in_folder_of(state.range(0));
    std::string out;
    for (auto _ : state) {
        out.clear();
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (fd < 0 || ::close(fd) != 0) {
            fail(state, "the peer's read failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("others")->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
BENCHMARK(BM_SaveRenamed)->Apply(sizes);
BENCHMARK(BM_SaveInPlace)->Apply(sizes);
BENCHMARK(BM_PeerSave)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);
BENCHMARK(BM_PeerOpen)->Apply(sizes);

// Keeps each run's time, by benchmark and folder size, for the comparison.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::pair<std::string, std::string>, double> us;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions, the median stands for the run.
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")) continue;
            us[{run.run_name.function_name, run.run_name.args}] = run.GetAdjustedRealTime();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const std::size_t file_size = file_bytes().size();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    root().reset();

    std::printf("\n%zu-byte section file (45 pupils), microseconds, against the peer\n", file_size);
    std::printf("%-16s %8s %12s %12s %8s\n", "operation", "others", "this", "peer", "ratio");
    const std::pair<const char*, std::pair<const char*, const char*>> rows[] = {
        {"save by rename", {"BM_SaveRenamed", "BM_PeerSave"}},
        {"save in place", {"BM_SaveInPlace", "BM_PeerSave"}},
        {"open", {"BM_Open", "BM_PeerOpen"}}};
    for (const auto& [op, pair] : rows) {
        for (const char* others : {"others:0", "others:1000", "others:10000"}) {
            auto ours = reporter.us.find({pair.first, others});
            auto peer = reporter.us.find({pair.second, others});
            if (ours == reporter.us.end() || peer == reporter.us.end()) continue;
            std::printf("%-16s %8s %12.0f %12.0f %7.1fx\n", op, others + 7, ours->second, peer->second,
                        ours->second / peer->second);
        }
    }
    return 0;
}
