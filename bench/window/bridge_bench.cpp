// The real bridge under a display (run it under `xvfb-run -a` on a machine without one), timed in
// the page with performance.now().
//
// BM_BridgeRoundTrip: a trivial page call, 1000 sequential calls in 50 batches of 20, since the
// engine's clock is too coarse (1 ms) to time one call. Reports the median over the batches and
// the mean per call.
//
// BM_BridgeLargeAnswer/<MB>: a printout of about 1, 4 and 10 MB (a 200-pupil booklet is 10.5 MB)
// from the call until the page holds the answer's value and has read all of its text: the answer
// as build_output gives it, a standard booklet of pupils with names in Filipino spelling. The
// answer is made once before timing, so only the bridge is timed. Median of 7 calls after one
// warm-up call. Medians of two runs on the 8-core build machine under Xvfb with other builds
// running: with the whole answer as one JSON text, 1 MB 73-76 ms, 4 MB 174-196 ms, 10 MB
// 981-1047 ms; with long texts beside the JSON text, 38-54 ms, 77-147 ms and 368-416 ms.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/json.hpp"
#include "printdocs/printdocs.hpp"
#include "tests/printdocs/fixture.hpp"
#include "window/window.hpp"

namespace fs = std::filesystem;
using common::Json;

namespace {

const char* PING_PAGE = R"(<!doctype html><html><body><script>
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

const char* LARGE_PAGE = R"(<!doctype html><html><body><script>
const api = window.kalvoro.api;
async function main() {
  let answer = await api.build_output('booklet');  // warm-up
  const times = [];
  for (let i = 0; i < 7; i++) {
    const t = performance.now();
    answer = await api.build_output('booklet');
    if (answer.html.indexOf('\u0000') !== -1) throw new Error('a NUL in the printout');  // reads it all
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  await api.result({median_ms: times[times.length >> 1], min_ms: times[0], max_ms: times[times.length - 1],
                    chars: answer.html.length, title: answer.title});
}
main().catch(e => api.result({error: String(e)}));
</script></body></html>)";

// Opens a window on `page`, answers its calls with `answer` until it reports, and gives the report.
Json run_page(const char* page, const std::vector<std::string>& methods,
              const std::function<Json(const std::string&, const Json&)>& answer) {
    fs::path storage = fs::temp_directory_path() / ("kalvoro-bench-" + std::to_string(::getpid()));
    window::Gui& gui = window::gtk_gui();
    window::WindowOptions options;
    options.title = "bridge bench";
    options.html = page;
    options.storage_dir = storage;
    options.methods = methods;
    options.methods.push_back("result");
    Json result;
    window::Window* window = nullptr;
    window = &gui.create_window(
        options,
        [&](const std::string& name, const Json& args) -> Json {
            if (name == "result") {
                result = args.at(0);
                window->destroy();
                return nullptr;
            }
            return answer(name, args);
        },
        {});
    gui.run();
    fs::remove_all(storage);
    return result;
}

bool have_display(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    state.SkipWithError("needs a display: run under xvfb-run -a");
    return false;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
    if (!have_display(state)) return;
    Json result;
    for (auto _ : state) {
        result = run_page(PING_PAGE, {"ping"}, [](const std::string&, const Json& args) { return args; });
        state.SetIterationTime(result.value("mean_ms", 0.0) / 1000.0);
    }
    if (result.contains("error")) {
        state.SkipWithError(result["error"].get<std::string>().c_str());
        return;
    }
    state.counters["median_us"] = result.value("median_ms", 0.0) * 1000.0;
    state.counters["mean_us"] = result.value("mean_ms", 0.0) * 1000.0;
}

BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// The Printable of a standard booklet of at least `megabytes` MB of HTML.
Json printable_of(int megabytes) {
    static std::map<int, Json> made;
    Json& printable = made[megabytes];
    if (!printable.is_null()) return printable;
    const std::size_t want = static_cast<std::size_t>(megabytes) * 1000 * 1000;
    auto booklet = [](int pupils) {
        Json payload = printfixture::payload(pupils, {16, 18, 20, 16, 18, 17, 15}, 3);
        int n = 0;
        for (Json& p : payload["pupils"]) {
            p["lastName"] = std::string(n % 2 ? "Peñaflor" : "Dela Cruz-Nuñez") + " " + std::to_string(n);
            p["firstName"] = n % 3 ? "Santiago" : "María Niña";
            ++n;
        }
        payload["section"]["name"] = "K1 – Sampaguita";
        return printdocs::build_booklet(payload);
    };
    const std::size_t two = booklet(2).size(), per_pupil = booklet(4).size() / 2 - two / 2;
    const std::size_t fixed = two - 2 * per_pupil;
    const int pupils = static_cast<int>((want - fixed + per_pupil - 1) / per_pupil);
    printable = {{"ok", true}, {"html", booklet(pupils)}, {"title", "VUV Checklists"}};
    return printable;
}

void BM_BridgeLargeAnswer(benchmark::State& state) {
    if (!have_display(state)) return;
    const Json printable = printable_of(static_cast<int>(state.range(0)));
    Json result;
    for (auto _ : state) {
        result = run_page(LARGE_PAGE, {"build_output"}, [&](const std::string&, const Json&) { return printable; });
        state.SetIterationTime(result.value("median_ms", 0.0) / 1000.0);
    }
    if (result.contains("error")) {
        state.SkipWithError(result["error"].get<std::string>().c_str());
        return;
    }
    state.counters["bytes"] = static_cast<double>(printable["html"].get_ref<const std::string&>().size());
    state.counters["median_ms"] = result.value("median_ms", 0.0);
    state.counters["min_ms"] = result.value("min_ms", 0.0);
    state.counters["max_ms"] = result.value("max_ms", 0.0);
}

BENCHMARK(BM_BridgeLargeAnswer)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
