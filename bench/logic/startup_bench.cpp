// The shell's share of a start: from starting the process (log, page file encrypted at load, the
// Api with config.json, the window made on the headless layer) to the page text handed back by
// load_main_html, measured through the bridge driver; and an in-process page call through the
// dispatch table.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/scratch.hpp"
#include "common/json.hpp"
#include "logic/logic.hpp"
#include "window/window.hpp"

namespace {

// The home of every benchmark here, removed when the program ends.
struct Sandbox {
    benchsupport::ScratchFolder dir{"kvbench-logic"};
    Sandbox() {
        ::setenv("HOME", dir.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
        ::unsetenv("LOCALAPPDATA");
    }
};

const std::filesystem::path& sandbox() {
    static const Sandbox s;
    return s.dir.path();
}

void BM_ProcessStartToPageText(benchmark::State& state) {
    sandbox();
    for (auto _ : state) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) state.SkipWithError("pipe");
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(KALVORO_DRIVER, KALVORO_DRIVER, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        const char request[] = "{\"method\": \"load_main_html\"}\n";
        if (::write(in[1], request, sizeof request - 1) < 0) state.SkipWithError("write");
        ::close(in[1]);
        FILE* from = ::fdopen(out[0], "r");
        std::string text;
        int c, lines = 0;
        while (lines < 2 && (c = std::fgetc(from)) != EOF) {
            if (c == '\n') ++lines;
            else if (lines == 1) text += static_cast<char>(c);
        }
        std::fclose(from);
        ::waitpid(pid, nullptr, 0);
        if (text.rfind("{\"ok\": true", 0) != 0) state.SkipWithError("no page text");
    }
}
BENCHMARK(BM_ProcessStartToPageText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessPageCall(benchmark::State& state) {
    sandbox();
    logic::Api api;
    common::Json args = common::Json::array();
    for (auto _ : state) benchmark::DoNotOptimize(api.call("get_app_version", args));
}
BENCHMARK(BM_InProcessPageCall);

}  // namespace
