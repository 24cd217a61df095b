// Saving a 2 MiB section file over an existing one through platform::replace_file, both ways:
// renamed into place (a file of one name) and written in place (a file with a second hard link,
// whose other name must see the new bytes). The argument is whether the write is synced, as a
// section save is; unsynced, the figures show the routine's own cost without the disk's. A write
// in place is synced either way: its journal, the file and their folder.
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

const std::string& section_bytes() {
    static const std::string bytes = [] {
        std::string s;
        s.reserve(2u << 20);
        for (unsigned i = 0; s.size() < (2u << 20); ++i) s += static_cast<char>('A' + i % 26);
        return s;
    }();
    return bytes;
}

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kvbench-replace-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void save(benchmark::State& state, bool second_link) {
    Folder folder;
    const fs::path file = folder.path / "Sampaguita.kvsf";
    platform::replace_file(file, section_bytes(), false);
    if (second_link) fs::create_hard_link(file, folder.path / "Sampaguita copy.kvsf");
    const bool sync = state.range(0) != 0;
    for (auto _ : state) platform::replace_file(file, section_bytes(), sync);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(section_bytes().size()));
}

void BM_SaveRenamed(benchmark::State& state) { save(state, false); }
void BM_SaveInPlace(benchmark::State& state) { save(state, true); }

}  // namespace

BENCHMARK(BM_SaveRenamed)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveInPlace)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
