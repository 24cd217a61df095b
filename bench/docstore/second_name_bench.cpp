// An open and a save of a 40-pupil section file with a second hard link in its own folder, both
// through its first name, as the folder around it fills: empty (the peer), 10,000 other files
// ("Pupil 00001.txt"), 1,000 files whose names end in ".journal" but hold a few bytes of text
// ("Note 0001.journal"), and both together; and with its second name in another folder instead,
// beside nothing and beside 10,000 other files. An open is what the program does to open a section: the
// kernel's lock taken, docstore::recover_document, docstore::read_recovered, docstore::told. A save is
// docstore::write_document under the lock held, of two classes in turn so that every save changes
// the bytes (in place under its journal, the file having two names). Prints each case's real time
// and process time against the empty folder's at the end, from the medians where the run has
// repetitions (five of 0.3 s unless told otherwise). Everything is made under one temporary folder
// and removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/docstore/classes.hpp"
#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace {

const std::string& class_one() {
    static const std::string text = benchclasses::class_text(40, 0);
    return text;
}
const std::string& class_two() {
    static const std::string text = benchclasses::class_text(40, 1);
    return text;
}

// What stands beside the section file and its second name.
struct Case {
    const char* key;    // in the benchmark's name
    const char* shown;  // in its label and the table
    int others;         // "Pupil 00001.txt", ...
    int journals;       // "Note 0001.journal", ..., a few bytes of text each
    bool away = false;  // the second name is in another folder
};
const Case CASES[] = {
    {"empty", "empty folder (the peer)", 0, 0},
    {"10000_others", "10,000 other files", 10000, 0},
    {"1000_journal_names", "1,000 \".journal\" names that are no journals", 0, 1000},
    {"10000_others_1000_journal_names", "10,000 other files and 1,000 \".journal\" names", 10000, 1000},
    {"away_empty", "second name in another folder, empty folder", 0, 0, true},
    {"away_10000_others", "second name in another folder, 10,000 other files", 10000, 0, true},
};

struct Root {
    fs::path path = fs::temp_directory_path() / ("kvbench-second-name-" + std::to_string(::getpid()));
    Root() { fs::create_directories(path); }
    ~Root() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
std::unique_ptr<Root>& root() {
    static std::unique_ptr<Root> r = std::make_unique<Root>();
    return r;
}

bool write_small(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && whole;
}

std::string numbered(int i, int width) {
    std::string n = std::to_string(i);
    return std::string(n.size() < static_cast<std::size_t>(width) ? width - n.size() : 0, '0') + n;
}

// Entries of a folder, "." and ".." aside.
long entries_of(const fs::path& folder) {
    long n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") ++n;
        }
        ::closedir(dir);
    }
    return n;
}

struct Section {
    fs::path file, second;
    long entries = 0;  // what the folder holds, the section's two names included
};

// The section file of a case's folder with its second name beside it, made once for both
// benchmarks of the case, its folder's first save (and the clean-up it brings) done.
const Section& section_of(const Case& c) {
    static std::map<std::string, Section> made;
    if (auto it = made.find(c.key); it != made.end()) return it->second;
    const fs::path folder = root()->path / c.key;
    fs::create_directories(folder);
    bool all = true;
    for (int i = 1; i <= c.others; ++i) {
        all &= write_small(folder / ("Pupil " + numbered(i, 5) + ".txt"), "Pupil " + std::to_string(i) + "\n");
    }
    for (int i = 1; i <= c.journals; ++i) {
        all &= write_small(folder / ("Note " + numbered(i, 4) + ".journal"), "Bring crayons on Monday.\n");
    }
    if (!all) throw std::runtime_error("the folder's other files could not be made in " + folder.string());
    Section s;
    s.file = folder / "Sampaguita.kvsf";
    s.second = (c.away ? root()->path / (std::string(c.key) + " links") : folder) / "Sampaguita second name.kvsf";
    fs::create_directories(s.second.parent_path());
    docstore::write_document(s.file, class_one(), docstore::SECTION, nullptr);
    fs::create_hard_link(s.file, s.second);
    docstore::write_document(s.file, class_one(), docstore::SECTION, nullptr);
    s.entries = entries_of(folder);
    if (s.entries != c.others + c.journals + (c.away ? 1 : 2)) throw std::runtime_error("the first saves left files beside the section");
    return made[c.key] = s;
}

// The case's section, or null with the benchmark's error where it could not be made.
const Section* section_for(benchmark::State& state, const Case& c) {
    try {
        return &section_of(c);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// Checked once after a benchmark's loop, outside the timing: the folder holds what it was made
// with, nothing left beside the file.
bool folder_as_made(benchmark::State& state, const Section& s) {
    if (entries_of(s.file.parent_path()) == s.entries) return true;
    state.SkipWithError("the folder does not hold what it was made with");
    return false;
}

void open_section(benchmark::State& state, const Case* c) {
    state.SetLabel(std::string("open through its first name, a second name beside it; ") + c->shown);
    const Section* made = section_for(state, *c);
    if (!made) return;
    const Section& s = *made;
    std::pair<std::string, std::string> read;
    docstore::Mended mended;
    try {
        for (auto _ : state) {
            platform::LockedFile locked;
            if (platform::lock_file(s.file, locked) != platform::Locking::Taken) {
                state.SkipWithError("the section's lock could not be taken");
                return;
            }
            mended = docstore::recover_document(s.file, &locked);
            read = docstore::read_recovered(s.file, &locked, mended);
            docstore::told(mended);
            benchmark::DoNotOptimize(read);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (!folder_as_made(state, s)) return;
    if (read.second != class_one() || !mended.told.empty()) state.SkipWithError("the open did not read the class alone");
}

void save_section(benchmark::State& state, const Case* c) {
    state.SetLabel(std::string("save through its first name, a second name beside it (in place); ") + c->shown);
    const Section* made = section_for(state, *c);
    if (!made) return;
    const Section& s = *made;
    platform::LockedFile locked;
    if (platform::lock_file(s.file, locked) != platform::Locking::Taken || !locked.writable) {
        state.SkipWithError("the section's write lock could not be taken");
        return;
    }
    bool turn = false;
    try {
        for (auto _ : state) {
            turn = !turn;
            benchmark::DoNotOptimize(
                docstore::write_document(s.file, turn ? class_two() : class_one(), docstore::SECTION, &locked));
        }
        // The file ends with its first class again, for the opens; the second name saw every save.
        if (turn) docstore::write_document(s.file, class_one(), docstore::SECTION, &locked);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (!folder_as_made(state, s)) return;
    if (docstore::read_document(s.second) != class_one()) state.SkipWithError("the saves were not made in place");
}

// Keeps the times of each benchmark (its median where there are repetitions) for the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Times {
        double real = 0, cpu = 0;
    };
    using ConsoleReporter::ConsoleReporter;
    std::map<std::string, Times> us;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const Times t{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") {
                    medians_.insert(name);
                    us[name] = t;
                }
            } else if (!medians_.count(name)) {
                us[name] = t;
            }
        }
    }

private:
    std::set<std::string> medians_;
};

std::string thousands(long n) {
    std::string s = std::to_string(n);
    for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<std::size_t>(at), ",");
    return s;
}

// Colour where the output is a terminal, unless --benchmark_color says otherwise (a reporter of
// one's own is not told the flag).
bool coloured(int argc, char** argv) {
    bool colour = ::isatty(STDOUT_FILENO) == 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!arg.starts_with("--benchmark_color=")) continue;
        const std::string_view v = arg.substr(arg.find('=') + 1);
        if (v == "true" || v == "yes" || v == "1" || v == "always") colour = true;
        if (v == "false" || v == "no" || v == "0" || v == "never") colour = false;
    }
    return colour;
}

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions of 0.3 s each, shown as their aggregates, unless the command line says
    // otherwise: its flags come later and win.
    std::vector<char*> args{argv[0]};
    char repetitions[] = "--benchmark_repetitions=5";
    char min_time[] = "--benchmark_min_time=0.3";
    char aggregates[] = "--benchmark_display_aggregates_only=true";
    args.insert(args.end(), {repetitions, min_time, aggregates});
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    for (const Case& c : CASES) {
        benchmark::RegisterBenchmark((std::string("Open/") + c.key).c_str(), open_section, &c)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (const Case& c : CASES) {
        benchmark::RegisterBenchmark((std::string("Save/") + c.key).c_str(), save_section, &c)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    const std::size_t one = docstore::encrypt_document(class_one()).size();
    RatioReporter reporter(coloured(argc, argv) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    root().reset();

    // Real time holds the disk's syncs; the process's time (CPU, the system's share included) is the
    // work the folder's size adds.
    std::printf("\n%s-byte section file (40 pupils) with a second name, reached through its first name.\n"
                "Microseconds (medians where repeated); each against the same in an empty folder.\n\n",
                thousands(static_cast<long>(one)).c_str());
    std::printf("%-5s %-52s %10s %8s %10s %8s\n", "", "folder", "real", "", "cpu", "");
    for (const char* op : {"Open", "Save"}) {
        const auto base = reporter.us.find(std::string(op) + "/" + CASES[0].key);
        for (const Case& c : CASES) {
            const auto it = reporter.us.find(std::string(op) + "/" + c.key);
            if (it == reporter.us.end()) continue;
            const auto& t = it->second;
            std::printf("%-5s %-52s %10.0f", op[0] == 'O' ? "open" : "save", c.shown, t.real);
            if (base != reporter.us.end() && &c != &CASES[0]) {
                std::printf(" %7.2fx %10.0f %7.2fx\n", t.real / base->second.real, t.cpu, t.cpu / base->second.cpu);
            } else {
                std::printf(" %8s %10.0f %8s\n", "", t.cpu, "");
            }
        }
    }
    return 0;
}
