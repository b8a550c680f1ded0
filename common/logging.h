#pragma once
// Named log channels. Every channel writes, at DEBUG and above, one line per record to the debug log:
//   2025-01-31 14:05:09,123 - api_client - INFO - message
// and, when enabled, the same line to standard output. Extra sinks (tests, the GUI) may listen.

#include <filesystem>
#include <functional>
#include <string>

namespace mvx {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

const char* level_name(LogLevel level);

struct LogRecord {
    std::string channel;
    LogLevel level;
    std::string message;
    std::string line;  // the formatted line, without newline
};

class Logger {
public:
    explicit Logger(std::string channel) : channel_(std::move(channel)) {}
    const std::string& name() const { return channel_; }
    void log(LogLevel level, const std::string& message) const;
    void debug(const std::string& m) const { log(LogLevel::Debug, m); }
    void info(const std::string& m) const { log(LogLevel::Info, m); }
    void warning(const std::string& m) const { log(LogLevel::Warning, m); }
    void error(const std::string& m) const { log(LogLevel::Error, m); }

private:
    std::string channel_;
};

// The process-wide channel of that name.
Logger& get_logger(const std::string& channel);

// Opens (appends to) the debug log file. Without this call records only reach the sinks and stdout.
bool init_logging(const std::filesystem::path& file, bool also_stdout);
void shutdown_logging();

std::string format_log_line(const std::string& channel, LogLevel level, const std::string& message);

using LogSink = std::function<void(const LogRecord&)>;
int add_log_sink(LogSink sink);
void remove_log_sink(int id);

}  // namespace mvx
