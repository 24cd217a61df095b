// Round trip of a trivial page call through the real bridge, timed in the page with
// performance.now(): 1000 sequential calls in 50 batches of 20, since the engine's clock is too
// coarse (1 ms) to time one call. Reports the median over the batches and the mean per call.
// Needs a display (run it under `xvfb-run -a` on a machine without one).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "platform/window.hpp"

namespace fs = std::filesystem;
using common::Json;

namespace {

const char* PAGE = R"(<!doctype html><html><body><script>
const api = window.kalvoro.api;
async function main() {
  for (let i = 0; i < 100; i++) await api.ping(i);  // warm-up
  const perCall = [];
  const start = performance.now();
  for (let b = 0; b < 50; b++) {
    const t = performance.now();
    for (let i = 0; i < 20; i++) await api.ping(i);
    perCall.push((performance.now() - t) / 20);
  }
  const total = performance.now() - start;
  perCall.sort((a, b) => a - b);
  await api.result({median_ms: perCall[perCall.length >> 1], mean_ms: total / 1000});
}
main().catch(e => api.result({error: String(e)}));
</script></body></html>)";

void BM_BridgeRoundTrip(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("needs a display: run under xvfb-run -a");
        return;
    }
    fs::path storage = fs::temp_directory_path() / ("kalvoro-bench-" + std::to_string(::getpid()));
    Json result;
    for (auto _ : state) {
        platform::Gui& gui = platform::gtk_gui();
        platform::WindowOptions options;
        options.title = "bridge bench";
        options.html = PAGE;
        options.storage_dir = storage;
        options.methods = {"ping", "result"};
        platform::Window* window = nullptr;
        window = &gui.create_window(
            options,
            [&](const std::string& name, const Json& args) -> Json {
                if (name == "result") {
                    result = args.at(0);
                    window->destroy();
                    return nullptr;
                }
                return args;
            },
            {});
        gui.run();
        state.SetIterationTime(result.value("mean_ms", 0.0) / 1000.0);
    }
    fs::remove_all(storage);
    if (result.contains("error")) {
        state.SkipWithError(result["error"].get<std::string>().c_str());
        return;
    }
    state.counters["median_us"] = result.value("median_ms", 0.0) * 1000.0;
    state.counters["mean_us"] = result.value("mean_ms", 0.0) * 1000.0;
}

BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
