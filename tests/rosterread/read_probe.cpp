// Reads one register in a process of its own and reports, as one JSON object, what came of it
// (the learners read or the sentence), the memory the reading took beyond what the process had
// before it (peak resident size), and the processor time it took (not the time on the clock, which
// a busy machine stretches many times over). The memory tests of the reader run it, so that nothing
// a test process already holds hides what the reading takes.
//
//   rosterread_read_probe PATH
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "common/json.hpp"
#include "rosterread/rosterread.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // A reader without its limits would take many gigabytes: it fails fast instead of taking
    // the machine's memory.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit cap{};
    cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * 4096 + (1ull << 30);
    setrlimit(RLIMIT_AS, &cap);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::string outcome;
    try {
        outcome = "learners " + std::to_string(rosterread::read(argv[1])["learners"].size());
    } catch (const rosterread::Sf1Error& e) {
        outcome = std::string("sentence ") + e.what();
    } catch (const std::bad_alloc&) {
        outcome = "out of memory";
    } catch (const std::exception& e) {
        outcome = std::string("other ") + e.what();
    }
    getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double seconds = cpu(after) - cpu(before);
    std::puts(common::Json{{"outcome", outcome}, {"peak_kib", after.ru_maxrss - before.ru_maxrss}, {"seconds", seconds}}
                  .dump()
                  .c_str());
    return 0;
}
