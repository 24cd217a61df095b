// Saving a section file over an existing one through platform::replace_file, both ways, at 87 KiB and
// 2 MiB: renamed into place (a file of one name), and written in place under its journal (a file with
// a second hard link, whose other name must see the new bytes). Beside them, the peer: a bare journal
// and file write with the same four syncs, nothing else (no digest, lock, decision or folder read).
// Each figure's label says what it measures. Beside them, an open's decision with a file that is no journal at the
// journal's name, small and very large, and its peer, one look at that name. bench/platform/compare_with_build runs the save in place
// beside the same bench of an earlier build, in one run.
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t SMALL_CLASS = 87 << 10;

std::string section_bytes(std::size_t size, char first) {
    std::string s;
    s.reserve(size);
    for (unsigned i = 0; s.size() < size; ++i) s += static_cast<char>(first + i % 26);
    return s;
}

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kvbench-replace-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Two classes saved in turn, so that every save changes every byte.
struct Classes {
    explicit Classes(std::size_t size) : one(section_bytes(size, 'A')), two(section_bytes(size, 'a')) {}
    const std::string& next() { return (turn = !turn) ? one : two; }
    std::string one, two;
    bool turn = false;
};

void save(benchmark::State& state, bool second_link, bool sync) {
    Folder folder;
    Classes classes(static_cast<std::size_t>(state.range(0)));
    const fs::path file = folder.path / "Sampaguita.kvsf";
    platform::replace_file(file, classes.next(), false);
    if (second_link) fs::create_hard_link(file, folder.path / "Sampaguita copy.kvsf");
    for (auto _ : state) platform::replace_file(file, classes.next(), sync);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SaveRenamed(benchmark::State& state) {
    state.SetLabel("renamed into place, synced (file and folder)");
    save(state, false, true);
}
void BM_SaveRenamedUnsynced(benchmark::State& state) {
    state.SetLabel("renamed into place, unsynced: the routine's own cost without the disk's");
    save(state, false, false);
}
void BM_SaveInPlace(benchmark::State& state) {
    state.SetLabel("in place under its journal, synced as always (journal, folder, file, folder)");
    save(state, true, true);
}

// The peer: the old bytes read, a journal of them and the new ones written and synced with its
// folder, the file emptied, written and synced, the journal removed and its folder synced.
void BM_BareJournalAndFile(benchmark::State& state) {
    state.SetLabel("peer: a bare journal and file write with the same four syncs");
    Folder folder;
    Classes classes(static_cast<std::size_t>(state.range(0)));
    const fs::path file = folder.path / "Sampaguita.kvsf", journal = folder.path / "Sampaguita.kvsf.journal";
    platform::replace_file(file, classes.next(), false);
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    for (auto _ : state) {
        const std::string& data = classes.next();
        const std::string old = platform::fileio::read_all(fd, std::size_t{1} << 30).value();
        const int j = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string_view parts[] = {old, data};
        if (j < 0 || !platform::fileio::write_all_at(j, parts, 0) || ::fsync(j) != 0) state.SkipWithError("journal");
        ::close(j);
        platform::fileio::sync_folder(folder.path);
        if (::ftruncate(fd, 0) != 0 || !platform::fileio::write_all_at(fd, data, 0) || ::fsync(fd) != 0) {
            state.SkipWithError("file");
        }
        ::unlink(journal.c_str());
        platform::fileio::sync_folder(folder.path);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// An open's decision of what stands beside a class (platform::settle_journals under its lock), with a file of
// `range(0)` bytes at its journal's name that is no journal (sparse, not the program's: a user's or a planted one),
// and none at 0. Beside it the peer: one look at that name (lstat), the least any open does. The cost should not grow
// with the file beside: only its first line is read.
void BM_DecideBeside(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "decision, nothing at the journal's name"
                                       : "decision, a file of this size at the journal's name that is no journal");
    Folder folder;
    const fs::path file = folder.path / "Sampaguita.kvsf", journal = platform::journal_path(file);
    platform::replace_file(file, section_bytes(SMALL_CLASS, 'A'), false);
    if (state.range(0) > 0) {
        const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, state.range(0)) != 0) state.SkipWithError("the file beside");
        ::close(fd);
    }
    platform::LockedFile held;
    if (platform::lock_file(file, held) != platform::Locking::Taken) state.SkipWithError("lock");
    for (auto _ : state) benchmark::DoNotOptimize(platform::settle_journals(file, &held, {.told = true}));
}
void BM_LookAtTheJournalsName(benchmark::State& state) {
    state.SetLabel("peer: one look at the journal's name");
    Folder folder;
    const fs::path journal = platform::journal_path(folder.path / "Sampaguita.kvsf");
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::lstat(journal.c_str(), &st));
}

}  // namespace

constexpr int64_t SMALL = 87 << 10, LARGE = 2 << 20;
BENCHMARK(BM_DecideBeside)->Arg(0)->Arg(1 << 20)->Arg(int64_t{400} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookAtTheJournalsName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveRenamed)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveRenamedUnsynced)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveInPlace)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareJournalAndFile)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond)->UseRealTime();
