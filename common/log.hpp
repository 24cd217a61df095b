#pragma once
// The process's one log file. Line form:
// "2026-12-14 05:10:21,123 INFO ecd: message" (local time, milliseconds after a comma).
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// Opens `file` for appending as the destination of every logger (threshold INFO). Before this,
// WARNING and above go to standard error. Every record is flushed at once.
void log_setup(const std::filesystem::path& file);
// Closes the file; records go to standard error again.
void log_shutdown();

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view m) const { log(LogLevel::DEBUG, m); }
    void info(std::string_view m) const { log(LogLevel::INFO, m); }
    void warning(std::string_view m) const { log(LogLevel::WARNING, m); }
    void error(std::string_view m) const { log(LogLevel::ERROR, m); }
    void critical(std::string_view m) const { log(LogLevel::CRITICAL, m); }
    // An ERROR record followed, where a traceback would stand, by the error's type and message.
    void exception(std::string_view m, const std::exception& e) const;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Formats one record line without its line end (for tests and for the writer).
std::string format_log_line(LogLevel level, std::string_view logger, std::string_view message);

}  // namespace common
