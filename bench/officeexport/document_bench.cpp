// The Word export: the booklet of 40 and of 400 pupils (3 periods, 7 domains), its body alone,
// and one 300-row checklist table built by our writer and, side by side, by python3-docx.
// Run on one core:
//   taskset -c 2 bench_officeexport_docx --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "common/numbers.hpp"
#include "officeexport/detail.hpp"
#include "officeexport/officeexport.hpp"
#include "tests/officeexport/fixture.hpp"

namespace {

using namespace officeexport::detail;

// Used both for our own table loop and as the Python script's first argument, so both sides build
// the same number of rows.
constexpr int TABLE_ROWS = 300;

// The two payloads are built once, on first use, so building the fixture is never part of a timed
// loop. Any argument other than 40 returns the 400-pupil class; only 40 and 400 are registered.
const common::Json& class_of(int pupils) {
    static const common::Json forty = oefixture::payload(40, 3, 7);
    static const common::Json four_hundred = oefixture::payload(400, 3, 7);
    return pupils == 40 ? forty : four_hundred;
}

// Times the full export through officeexport::build, package included. The file_bytes counter
// holds the size from the last iteration.
void BM_WordBooklet(benchmark::State& state) {
    const common::Json& payload = class_of(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string package = officeexport::build("booklet", "docx", payload);
        bytes = package.size();
        benchmark::DoNotOptimize(package.data());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    // Passing the pupil count as N lets Complexity(oN) fit the time of the 40 and 400 runs to a
    // linear curve.
    state.SetComplexityN(state.range(0));
}

// The WordprocessingML text alone, without the package around it.
void BM_WordBookletBody(benchmark::State& state) {
    // Takes the same payload as BM_WordBooklet, so comparing the two at one argument separates the
    // body's share of the time from the package's.
    const common::Json& payload = class_of(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string body = booklet_doc(payload);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["xml_bytes"] = static_cast<double>(bytes);
}

// Numbered from 1: row 0 gives "Item 1 of the checklist", the same text as the script's "Item %d"
// % (r + 1).
std::string item(int r) { return "Item " + std::to_string(r + 1) + " of the checklist"; }
// Uses the same formula as the script's ticked(r, k), so both tables tick the same cells. For
// example, with period 0 the modulus is 2, so row 0 is blank and row 1 is ticked; with period 2
// the modulus is 4, so row 2 is blank.
bool ticked(int r, int period) { return (r + period) % (period + 2) != 0; }

// One table like a booklet's checklist: number, item, three tick columns.
void BM_Table300Ours(benchmark::State& state) {
    // Worked out once, outside the loop; BM_Table300PythonDocx sends the same widths to the
    // script.
    const Grid grid = fit({18, 240, 34, 34, 34}, USABLE_PORTRAIT);
    for (auto _ : state) {
        // The rows are rebuilt on every iteration, so building them is timed along with tbl and
        // docx.
        std::vector<DocRow> rows;
        rows.reserve(TABLE_ROWS);
        for (int r = 0; r < TABLE_ROWS; ++r) {
            DocRow row = {{.t = std::to_string(r + 1), .sz = 15}, {.t = item(r), .sz = 16, .align = "left"}};
            // Unticked columns get an empty view; the script likewise adds a run only when the
            // value is not empty.
            for (int k = 0; k < 3; ++k) row.push_back({.t = ticked(r, k) ? TICK : std::string_view(), .b = true});
            rows.push_back(std::move(row));
        }
        std::string package = docx(tbl(grid, rows, 0));
        benchmark::DoNotOptimize(package.data());
    }
}

// The same table through python3-docx, timed inside Python (the interpreter's start-up and
// imports are left out), one build per iteration. Argument 0: the documented API (row.cells);
// 1: every cell taken once from the table's internal list.
const char* PY_TABLE = R"PY(
import io, sys, time
import docx
from docx.enum.text import WD_ALIGN_PARAGRAPH
from docx.shared import Pt, Twips

ROWS, WIDTHS, TICK = int(sys.argv[1]), [int(w) for w in sys.argv[2].split(",")], "\u2713"
CELLS_ONCE = sys.argv[3] == "1"

def ticked(r, k):
    return (r + k) % (k + 2) != 0

def build():
    d = docx.Document()
    t = d.add_table(rows=ROWS, cols=5)
    t.style = "Table Grid"
    # row.cells walks the whole table each time (quadratic); the table's own cell list, taken
    # once, is the fast way through python-docx's internals.
    every = t._cells if CELLS_ONCE else None
    for r, row in enumerate(t.rows):
        values = [str(r + 1), "Item %d of the checklist" % (r + 1)] + [TICK if ticked(r, k) else "" for k in range(3)]
        cells = every[r * 5:(r + 1) * 5] if CELLS_ONCE else row.cells
        for c, (cell, value) in enumerate(zip(cells, values)):
            cell.width = Twips(WIDTHS[c])
            p = cell.paragraphs[0]
            p.alignment = WD_ALIGN_PARAGRAPH.LEFT if c == 1 else WD_ALIGN_PARAGRAPH.CENTER
            if value:
                run = p.add_run(value)
                run.font.size = Pt((15, 16, 18, 18, 18)[c] / 2)
                run.bold = c >= 2
    out = io.BytesIO()
    d.save(out)
    return len(out.getvalue())

start = time.perf_counter()
size = build()
print(time.perf_counter() - start, size)
)PY";

void BM_Table300PythonDocx(benchmark::State& state) {
    // The process id in the name keeps two runs at once from writing the same script; the file is
    // removed after the loop.
    const auto script = std::filesystem::temp_directory_path() / ("docx-table-" + std::to_string(getpid()) + ".py");
    std::ofstream(script) << PY_TABLE;
    std::string widths;
    // Joined with commas because the script splits its second argument on ",".
    for (long long w : fit({18, 240, 34, 34, 34}, USABLE_PORTRAIT)) widths += (widths.empty() ? "" : ",") + std::to_string(w);
    // The third argument is the benchmark's argument: "1" makes the script take the cells once,
    // and any other value walks row.cells. Python's error output is discarded.
    const std::string cmd =
        "/usr/bin/python3 " + script.string() + " " + std::to_string(TABLE_ROWS) + " " + widths + " " +
        std::to_string(state.range(0)) + " 2>/dev/null";
    // Each iteration starts a fresh interpreter, but only the time the script prints for build()
    // is recorded. UseManualTime makes that the reported figure.
    for (auto _ : state) {
        FILE* pipe = popen(cmd.c_str(), "r");
        if (!pipe) throw std::runtime_error("python3 could not be started");
        char line[128] = {};
        const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
        const int status = pclose(pipe);
        // No output line or a nonzero exit status skips the benchmark and stops the loop.
        if (!got || status != 0) {
            state.SkipWithError("python3-docx failed");
            break;
        }
        std::string text(line);
        // The script prints "seconds size", so the text before the first space is the time. If it
        // does not parse, the iteration is recorded as 0.
        auto seconds = common::parse_float(text.substr(0, text.find(' ')));
        state.SetIterationTime(seconds ? *seconds : 0.0);
    }
    std::filesystem::remove(script);
}

BENCHMARK(BM_WordBooklet)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_WordBookletBody)->Arg(40)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Table300Ours)->Unit(benchmark::kMillisecond);
// The iterations are fixed at 3 because each one starts a Python process.
BENCHMARK(BM_Table300PythonDocx)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
