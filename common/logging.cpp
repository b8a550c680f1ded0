/*
 * Turns each record into one text line and hands it to an optional append-mode file, optional
 * standard output and registered callbacks. One mutex-guarded state holds the file, the stdout
 * flag, the sinks and the loggers. Logger::log formats before taking the lock, writes under it,
 * then calls the sinks after releasing it. Records logged before init_logging or after
 * shutdown_logging skip the file.
 */
#include "common/logging.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "common/clock.h"

namespace mvx {

namespace {
struct LogState {
    std::mutex mutex;
    std::FILE* file = nullptr;
    bool to_stdout = false;
    int next_sink = 1;
    std::map<int, LogSink> sinks;
    std::map<std::string, std::unique_ptr<Logger>> loggers;
};

LogState& state() {
    static LogState* s = new LogState();  // outlives every static that may log at exit
    return *s;
}
}  // namespace

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string format_log_line(const std::string& channel, LogLevel level, const std::string& message) {
    SystemTime now = get_clock().now();
    auto ms = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // The remainder keeps the sign of a time before 1970: -1 ms gives -1, which becomes 999.
    if (ms < 0) ms += 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ",%03d", static_cast<int>(ms));
    std::string line = format_local(now, "%Y-%m-%d %H:%M:%S");
    line += frac;
    line += " - ";
    line += channel;
    line += " - ";
    line += level_name(level);
    line += " - ";
    // One line per message: a line break in quoted outside text would start a line that reads as an
    // entry of its own, and a NUL byte would end the line where the file is written.
    const std::size_t start = line.size();
    line += message;
    for (std::size_t i = start; i < line.size(); ++i)
        if (line[i] == '\n' || line[i] == '\r' || line[i] == '\0') line[i] = ' ';
    return line;
}

void Logger::log(LogLevel level, const std::string& message) const {
    LogRecord rec{channel_, level, message, format_log_line(channel_, level, message)};
    std::map<int, LogSink> sinks;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.file) {
            std::fputs(rec.line.c_str(), s.file);
            std::fputc('\n', s.file);
            // Flushing per record hands the line to the system at once, so a later crash of the
            // process doesn't lose it.
            std::fflush(s.file);
        }
        if (s.to_stdout) {
            std::fputs(rec.line.c_str(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        // The sinks are copied so they can run without the lock. The mutex isn't recursive, so a
        // sink that logs or removes itself would otherwise deadlock. A sink removed meanwhile may
        // still get this record.
        sinks = s.sinks;
    }
    for (auto& [id, sink] : sinks) sink(rec);
}

Logger& get_logger(const std::string& channel) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    auto& slot = s.loggers[channel];
    // Entries are never erased and the Logger lives on the heap, so callers may keep the returned
    // reference.
    if (!slot) slot = std::make_unique<Logger>(channel);
    return *slot;
}

bool init_logging(const std::filesystem::path& file, bool also_stdout) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // A repeated call closes the earlier file before opening the next.
    if (s.file) std::fclose(s.file);
    s.file = std::fopen(file.c_str(), "a");
    s.to_stdout = also_stdout;
    return s.file != nullptr;
}

void shutdown_logging() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.file) std::fclose(s.file);
    // Null tells log() to skip the file and makes a second shutdown harmless.
    s.file = nullptr;
    s.to_stdout = false;
}

int add_log_sink(LogSink sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Ids only count up, so a removed sink's id isn't handed out again.
    int id = s.next_sink++;
    s.sinks[id] = std::move(sink);
    return id;
}

void remove_log_sink(int id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.erase(id);
}

}  // namespace mvx
