// The workbook writer against libxlsxwriter on one generic grid of 200,000 cells (numbers and
// short texts), and the 40-pupil consolidated workbook. Run side by side in one process:
//   bench_officeexport --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <xlsxwriter.h>

#include "officeexport/detail.hpp"
#include "officeexport/officeexport.hpp"
#include "tests/officeexport/fixture.hpp"

namespace {

using namespace officeexport::detail;

// Both writers build the same 10,000 by 20 grid from number_at and text_at.
constexpr int ROWS = 10000;
constexpr int COLS = 20;  // 200,000 cells: even columns numbers, odd columns short texts

// Deterministic, so every run writes the same values, from 0 to 999.75. For example, r=1, c=2
// gives (31+14)%1000 = 45 plus (3%4)*0.25 = 0.75, which is 45.75.
double number_at(int r, int c) { return (r * 31 + c * 7) % 1000 + ((r + c) % 4) * 0.25; }
// The cell index wraps at 5000, so texts repeat: r=250, c=1 gives 5001%5000 = 1, which is "item
// 1".
std::string text_at(int r, int c) { return "item " + std::to_string((r * COLS + c) % 5000); }

// The process id in the name keeps concurrent runs from sharing a file.
std::filesystem::path scratch(const char* name) {
    return std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()) + ".xlsx");
}

// The whole sheet is built in memory, with every cell styled S_PLAIN, and xlsx returns the package
// as a string.
std::string ours_grid() {
    Sheet sheet("Grid");
    sheet.rows.reserve(ROWS);
    for (int r = 0; r < ROWS; ++r) {
        std::vector<Cell> cells;
        cells.reserve(COLS);
        for (int c = 0; c < COLS; ++c) {
            if (c % 2 == 0)
                cells.emplace_back(number_at(r, c), S_PLAIN);
            else
                cells.emplace_back(text_at(r, c), S_PLAIN);
        }
        sheet.add(std::move(cells));
    }
    return xlsx({sheet});
}

// Ours in memory, as the export uses it.
void BM_GridOurs(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string package = ours_grid();
        bytes = package.size();
        benchmark::DoNotOptimize(package.data());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

// Ours written to a file as well, for the same end point as the peer's.
void BM_GridOursToFile(benchmark::State& state) {
    auto path = scratch("ours");
    for (auto _ : state) {
        std::string package = ours_grid();
        // The ofstream opens and truncates the same path on every iteration, so only the last
        // package remains.
        std::ofstream(path, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
    }
    std::filesystem::remove(path);
}

void peer_grid(const std::filesystem::path& path, bool constant_memory) {
    lxw_workbook_options options = {};
    options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
    // The constant_memory option switches libxlsxwriter's mode; the same grid is written either
    // way.
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Grid");
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLS; ++c) {
            if (c % 2 == 0)
                worksheet_write_number(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), number_at(r, c), nullptr);
            else
                worksheet_write_string(sheet, static_cast<lxw_row_t>(r), static_cast<lxw_col_t>(c), text_at(r, c).c_str(), nullptr);
        }
    // The file is written when the workbook is closed, so the close is inside the timing; a
    // failure throws.
    if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("libxlsxwriter failed");
}

void BM_GridLibxlsxwriter(benchmark::State& state) {
    auto path = scratch("peer");
    for (auto _ : state) peer_grid(path, false);
    // Read from the last file written, before it is removed.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

void BM_GridLibxlsxwriterConstantMemory(benchmark::State& state) {
    auto path = scratch("peer-cm");
    for (auto _ : state) peer_grid(path, true);
    std::filesystem::remove(path);
}

void BM_ConsolidatedWorkbook(benchmark::State& state) {
    // Built once, on first use, outside the timed loop.
    static const common::Json payload = oefixture::payload(40, 3, 7);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string package = officeexport::build("consolidated", "xlsx", payload);
        bytes = package.size();
        benchmark::DoNotOptimize(package.data());
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_GridOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridOursToFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridLibxlsxwriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridLibxlsxwriterConstantMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsolidatedWorkbook)->Unit(benchmark::kMillisecond);

}  // namespace
