/*
 * Writes timestamped log records to one shared file. log_setup opens the file for appending and
 * replaces any earlier one, log_shutdown closes it, and every record passes through write_record
 * under one mutex. Logger::log drops DEBUG records, and while no file is open only warnings and
 * worse reach standard error.
 */
#include "common/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/errors.hpp"

namespace common {

namespace {

std::mutex g_mutex;
std::FILE* g_file = nullptr;

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARNING: return "WARNING";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
    }
    return "INFO";
}

void write_record(LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::FILE* f = g_file;
    if (!f) {
        // Before the log is set up only warnings and worse are shown, on standard error.
        if (level < LogLevel::WARNING) return;
        f = stderr;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);  // the process may end with an immediate exit
}

}  // namespace

void log_setup(const std::filesystem::path& file) {
    // The file is opened before the lock is taken; if fopen fails, g_file becomes null and records
    // go to standard error under the warning rule.
    std::FILE* f = std::fopen(file.c_str(), "a");
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file) std::fclose(g_file);
    g_file = f;
}

void log_shutdown() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

std::string format_log_line(LogLevel level, std::string_view logger, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // ms is the millisecond part of the current second: 1234 ms since the epoch gives 234.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // localtime_r fills the caller's tm, as lines are formatted outside the mutex and may be built
    // on several threads at once.
    localtime_r(&secs, &tm);
    // Date and time, a comma before the three millisecond digits, then the level, the logger name
    // and the message.
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d},{:03d} {} {}: {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms),
                       level_name(level), logger, message);
}

void Logger::log(LogLevel level, std::string_view message) const {
    if (level < LogLevel::INFO) return;
    write_record(level, format_log_line(level, name_, message) + "\n");
}

// An exception record is always written at ERROR, and a second line gives the type name and
// message where a traceback would stand.
void Logger::exception(std::string_view message, const std::exception& e) const {
    write_record(LogLevel::ERROR,
                 format_log_line(LogLevel::ERROR, name_, message) + "\n" + error_type_name(e) + ": " + e.what() + "\n");
}

}  // namespace common
