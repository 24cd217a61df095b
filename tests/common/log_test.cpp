/*
 * Checks that log_setup sends records from named Loggers into one file, one line per record, each
 * starting with a timestamp, a level and the logger name. It also checks that debug records stay
 * below the threshold and that an exception record adds a line naming the error type. Quoted
 * outside text must not break a line, and records from many threads must never interleave. Each
 * test logs into a fresh temporary directory and reads the file only after log_shutdown.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/regex.hpp"
#include "tests/support/support.hpp"

namespace {

// Splits the file on line feeds; getline drops the line feed itself, and a file that cannot be
// opened yields an empty vector.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
}

// Anchored at the start: date and time with comma-separated milliseconds, one of four levels, one
// of four logger names, then a colon and space. DEBUG is not among the levels.
const common::Regex LINE(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING|ERROR|CRITICAL) (ecd|updater|templates|pidlock): )");

}  // namespace

TEST(Log, LineFormatThresholdAndErrorTypeLine) {
    testsupport::TempDir dir;
    auto file = dir / "updater.log";
    common::log_setup(file);
    common::Logger("ecd").info("started");
    common::Logger("pidlock").debug("not written");
    common::Logger("updater").warning("careful");
    common::Logger("templates").critical("bad");
    common::Logger("ecd").exception("build_output('booklet') failed", common::ValueError("There is no pupil to print."));
    common::log_shutdown();

    auto lines = lines_of(file);
    // Five lines: info, warning, critical, then two for the exception record. The debug record is
    // dropped.
    ASSERT_EQ(lines.size(), 5u);
    // Only the first four lines are checked against LINE, because the fifth is the bare error-type
    // line with no prefix.
    for (int i : {0, 1, 2, 3}) EXPECT_TRUE(LINE.search(lines[i])) << lines[i];
    EXPECT_NE(lines[0].find(" INFO ecd: started"), std::string::npos);
    // An exception record is written at ERROR level, so it is the fourth line.
    EXPECT_NE(lines[3].find(" ERROR ecd: build_output('booklet') failed"), std::string::npos);
    EXPECT_EQ(lines[4], "ValueError: There is no pupil to print.");
}

TEST(Log, QuotedOutsideTextCannotForgeALine) {
    testsupport::TempDir dir;
    auto file = dir / "updater.log";
    common::log_setup(file);
    // The text holds a line feed followed by a complete fake record; quoted must render it so the
    // file still holds one line.
    std::string hostile = "x'\n2026-01-01 00:00:00,000 ERROR ecd: forged";
    common::Logger("ecd").info("load_template(" + common::quoted(hostile) + ") failed");
    common::log_shutdown();
    EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST(Log, ConcurrentRecordsStayWhole) {
    testsupport::TempDir dir;
    auto file = dir / "updater.log";
    common::log_setup(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            // Odd threads log as updater and even ones as templates.
            common::Logger log(t % 2 ? "updater" : "templates");
            for (int i = 0; i < 200; ++i) log.info("record " + std::to_string(t) + "/" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    common::log_shutdown();
    auto lines = lines_of(file);
    // 8 threads times 200 records each gives 1600 lines; any split or merged record changes the
    // count or fails LINE.
    ASSERT_EQ(lines.size(), 1600u);
    for (const auto& l : lines) ASSERT_TRUE(LINE.search(l)) << l;
}
