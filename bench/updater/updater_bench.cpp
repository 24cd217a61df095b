// Downloading a 200 MB installer over loopback HTTPS: the updater's streamed download with its
// SHA-256 digest and its checks, against curl writing the same file from the same server in the
// same run. Prints the throughput ratio and how far the peak memory grew during the downloads.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <string>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "common/json.hpp"
#include "config/config.hpp"
#include "tests/updater/server.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

// Declared here so that posix_spawnp in curl_download can hand curl this process's environment,
// which World has already pointed at its own folders and at no_proxy.
extern char** environ;

namespace fs = std::filesystem;
using common::Json;

namespace {

// This is 200 times 10^6 bytes, a decimal megabyte count, so dividing by 1e6 in main gives MB/s in
// the same unit.
constexpr std::size_t INSTALLER_BYTES = 200u * 1000u * 1000u;
const char NAME[] = "Kalvoro-1.8.0-x86_64.AppImage";

// CPU seconds (user and system) of this process's threads, or of its ended children.
double cpu_seconds(int who) {
    // The user and system times each come as whole seconds plus microseconds. For example, 1 s
    // 500000 µs of user time and 0 s 250000 µs of system time sum to 1.75.
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the highest resident size so far, in KiB on Linux. It never falls, so a later
// reading minus an earlier one shows how far the peak rose between the two.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The server, the installer and its checksum list, made once; every folder is a temporary one.
struct World {
    // The process id in the name keeps runs that happen at the same time from sharing a folder.
    fs::path dir = fs::temp_directory_path() / ("kvbench-updater-" + std::to_string(::getpid()));
    std::unique_ptr<updatertest::TestServer> server;
    Json asset;
    long rss_before = 0;

    // The home and config variables are set to paths under dir, and the destructor removes dir.
    World() {
        fs::create_directories(dir / "home");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
        ::setenv("no_proxy", "*", 1);  // the loopback server is never reached through a proxy

        // Written in blocks, so making it does not raise this process's peak memory.
        std::mt19937_64 gen(42);
        // Each block holds 2^17 eight-byte values, or 1048576 bytes. That gives 190 full blocks
        // and one shorter last block for the 200000000 bytes.
        std::vector<std::uint64_t> block(1u << 17);
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
        std::ofstream out(dir / "installer.bin", std::ios::binary);
        for (std::size_t left = INSTALLER_BYTES; left > 0;) {
            for (auto& v : block) v = gen();
            // n is capped by the bytes still owed, so the last write stops exactly at
            // INSTALLER_BYTES. The digest is fed the same n bytes, so it matches the file.
            std::size_t n = std::min(left, block.size() * sizeof(std::uint64_t));
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            EVP_DigestUpdate(md, block.data(), n);
            left -= n;
        }
        out.close();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md, digest, &len);
        EVP_MD_CTX_free(md);
        std::string hex;
        // Each byte becomes two lowercase hex digits, high half first, so 0xA7 gives "a7".
        // SHA-256's 32 bytes make 64 characters.
        for (unsigned int i = 0; i < len; ++i) {
            static const char H[] = "0123456789abcdef";
            hex += H[digest[i] >> 4];
            hex += H[digest[i] & 0xF];
        }

        fs::create_directories(dir / "server");
        server = std::make_unique<updatertest::TestServer>(KALVORO_TEST_SERVER, dir / "server");
        // The checksum line has the sha256sum form: the hex digest, two spaces, then the file
        // name.
        server->routes(Json{{"/dl/installer", Json{{"body_file", (dir / "installer.bin").string()}}},
                            {"/dl/sums", Json{{"body", hex + "  " + NAME + "\n"}}}});
        updater::detail::set_endpoint(updater::detail::Endpoint{
            "127.0.0.1:" + std::to_string(server->port()), {"127.0.0.1"}, server->ca().string()});
        Json sums = Json{{"name", "SHA256SUMS.txt"}, {"browser_download_url", server->url("/dl/sums")}};
        asset = Json{{"release_assets", Json::array({sums})},
                     {"name", NAME},
                     {"browser_download_url", server->url("/dl/installer")},
                     {"size", INSTALLER_BYTES}};
        // This is read after the installer is written and the server is running, so the growth
        // reported later counts only the downloads.
        rss_before = peak_rss_kib();
    }
    ~World() {
        // The server is stopped before its folder under dir is removed.
        server.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

World& world() {
    // World is built on the first BM_Download call, so all turns share one installer and one
    // server.
    static World w;
    return w;
}

void updater_download(benchmark::State& state, World& w) {
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    for (auto _ : state) {
        updater::detail::download_worker(w.asset, "1.8.0");
        // Checking the state and deleting the downloaded copy fall outside the timed span, and
        // deleting it keeps the copies from piling up on disk.
        state.PauseTiming();
        Json s = updater::get_update_state();
        // Any status other than "ready" ends the turn, and the whole state is reported as the
        // error.
        if (s["status"] != "ready") {
            state.SkipWithError(("download ended " + s.dump()).c_str());
            break;
        }
        std::error_code ec;
        fs::remove_all(fs::path(s["installer_path"].get<std::string>()).parent_path(), ec);
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - w.rss_before) / 1024.0;
    // RUSAGE_SELF counts every thread of the process. For example, 1.2 s spent over 2 iterations
    // gives 600 ms.
    state.counters["cpu_ms_per_download"] =
        (cpu_seconds(RUSAGE_SELF) - cpu_before) * 1e3 / static_cast<double>(state.iterations());
}

void curl_download(benchmark::State& state, World& w) {
    const std::string out = (w.dir / "curl.bin").string();
    // --fail turns HTTP errors into a nonzero exit. --noproxy and --cacert match the proxy setting
    // and the certificate authority that the updater side uses.
    std::vector<std::string> args = {"curl", "-s", "-S", "--fail", "--noproxy", "*", "--cacert", w.server->ca().string(),
                                     "-o", out, w.server->url("/dl/installer")};
    // argv points into the strings held by args, so args must outlive the loop. The final nullptr
    // ends the list, as posix_spawnp needs.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // RUSAGE_CHILDREN counts only children that have been waited for, and waitpid does that on
    // every turn.
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // waitpid runs only if the spawn worked. A nonzero exit or a death by signal fails the
        // run.
        if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    state.counters["cpu_ms_per_download"] =
        (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) * 1e3 / static_cast<double>(state.iterations());
}

// Argument 0: the updater (checksum list, download with SHA-256, checks); 1: curl -o. The two
// take turns so that both meet the same load on the machine.
void BM_Download(benchmark::State& state) {
    World& w = world();
    if (state.range(0) == 0) updater_download(state, w);
    else curl_download(state, w);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * INSTALLER_BYTES));
}
// Runs go in registration order: eight alternating turns, four per side, with two downloads in
// each.
BENCHMARK(BM_Download)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Arg(1);

// Adds up bytes and seconds per side over all turns.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    double seconds[2] = {0, 0};
    double bytes[2] = {0, 0};
    double rss_growth = -1;
    double cpu_ms[2] = {0, 0};
    int turns[2] = {0, 0};
    // Runs with errors are left out, so a failed turn adds neither time nor bytes.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            int side = run.run_name.args == "0" ? 0 : 1;
            // The adjusted time is in the benchmark's unit, milliseconds here. For example, 400 ms
            // per download times 2 iterations adds 0.8 s.
            seconds[side] += run.GetAdjustedRealTime() / 1e3 * static_cast<double>(run.iterations);
            bytes[side] += static_cast<double>(run.iterations) * INSTALLER_BYTES;
            auto cpu = run.counters.find("cpu_ms_per_download");
            if (cpu != run.counters.end()) {
                cpu_ms[side] += cpu->second.value;
                ++turns[side];
            }
            auto rss = run.counters.find("peak_rss_growth_MiB");
            // Only updater turns set this counter. Starting at -1 leaves it below any real
            // maximum.
            if (rss != run.counters.end()) rss_growth = std::max(rss_growth, rss->second.value);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Printing happens only when both sides had a successful turn, which also avoids dividing by
    // zero.
    if (reporter.seconds[0] > 0 && reporter.seconds[1] > 0) {
        // For example, 8 downloads of 200e6 bytes in 4 s give 400 MB/s.
        const double ours = reporter.bytes[0] / reporter.seconds[0] / 1e6;
        const double theirs = reporter.bytes[1] / reporter.seconds[1] / 1e6;
        std::printf("\n%zu-byte installer over loopback HTTPS, all turns, MB/s (10^6 bytes per second)\n",
                    INSTALLER_BYTES);
        std::printf("updater (with SHA-256) %10.1f\ncurl -o                %10.1f\nratio                  %9.2fx\n", ours,
                    theirs, ours / theirs);
        std::printf("CPU per download: updater %.0f ms (all threads, SHA-256 included), curl %.0f ms\n",
                    reporter.cpu_ms[0] / std::max(1, reporter.turns[0]), reporter.cpu_ms[1] / std::max(1, reporter.turns[1]));
        std::printf("peak memory growth during the updater's downloads: %.1f MiB\n", reporter.rss_growth);
    }
    return 0;
}
