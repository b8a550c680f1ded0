#pragma once
// The crash log: truncated at every start, it receives "Starting app...", the stacks of all threads
// when the process dies of a fatal fault, an escaped exception, and the closing line.

#include <filesystem>
#include <string>

namespace mvx {

// Opens (truncates) the crash log, installs the fatal-fault handler and writes "Starting app...".
// An exception that nothing catches (on any thread) is then written with the stack where it was
// thrown, followed by the closing line, before the process ends: let it escape the entry point
// rather than catching it there, which would unwind that stack first.
bool open_crash_log(const std::filesystem::path& file);
// Appends text and flushes.
void crash_log_write(const std::string& text);
// Appends "\n\nException: <what>\n<stack>" for an exception that escaped the entry point.
void crash_log_exception(const std::string& what);
// The calling thread's stack, one frame a line (for a log line next to a caught error).
std::string current_stack_text();
// Appends "\n\nApp finished or crashed." and closes the log.
void close_crash_log();

}  // namespace mvx
