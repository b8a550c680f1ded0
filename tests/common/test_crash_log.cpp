#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/crash_log.h"
#include "common/files.h"
#include "test_support.h"

using namespace mvx;

namespace {
// noipa: no copies specialised for each depth, so every level returns to the same address.
[[gnu::noipa]] void fail_deep_inside(int depth) {
    if (depth == 0) throw std::runtime_error("settings store exploded");
    fail_deep_inside(depth - 1);
    asm volatile("" ::: "memory");  // not a tail call: every level keeps its frame
}

// The largest number of times one stack line occurs.
int most_repeated_line(const std::string& text) {
    std::map<std::string, int> seen;
    int most = 0;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (line.find("[0x") != std::string::npos) most = std::max(most, ++seen[line]);
    }
    return most;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

TEST(CrashLog, NormalEndWritesStartAndClosingLines) {
    test::TempDir dir;
    auto file = dir / "crash_debug.log";
    std::ofstream(file) << "previous run\n";
    ASSERT_TRUE(open_crash_log(file));
    crash_log_exception("boom");
    close_crash_log();
    auto text = read_file(file).value();
    EXPECT_EQ(text.rfind("Starting app...\n", 0), 0u);
    EXPECT_EQ(text.find("previous run"), std::string::npos);
    EXPECT_NE(text.find("\n\nException: boom\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n\nApp finished or crashed.\n")) << text;
}

TEST(CrashLog, FaultingProcessWritesTheStacksOfAllThreads) {
    test::TempDir dir;
    auto file = dir / "crash_debug.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        open_crash_log(file);
        std::atomic<bool> started{false};
        std::thread worker([&] {
            started = true;
            for (;;) ::pause();  // an idle thread, woken only by signals
        });
        while (!started) std::this_thread::yield();
        ::raise(SIGSEGV);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    auto text = read_file(file).value();
    EXPECT_NE(text.find("Starting app..."), std::string::npos);
    EXPECT_NE(text.find("Fatal fault: signal 11"), std::string::npos);
    EXPECT_EQ(count_of(text, "\nThread "), 2) << text;
    EXPECT_NE(text.find("(current thread)"), std::string::npos);
    EXPECT_NE(text.find("App finished or crashed."), std::string::npos);
}

TEST(CrashLog, ExceptionThatEndsTheProcessIsLoggedWithTheStackWhereItWasThrown) {
    test::TempDir dir;
    auto file = dir / "crash_debug.log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        open_crash_log(file);
        // Nothing catches it (a thread of its own: the test framework would catch it here).
        std::thread([] { fail_deep_inside(3); }).join();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    auto text = read_file(file).value();
    EXPECT_EQ(text.rfind("Starting app...\n\n\nException: settings store exploded\n", 0), 0u) << text;
    // The stack is the one of the throw, with the levels of the recursion that threw, not the one
    // of a handler after the stack was unwound.
    EXPECT_GE(most_repeated_line(text), 3) << text;
    EXPECT_TRUE(text.ends_with("\n\nApp finished or crashed.\n")) << text;
    EXPECT_EQ(count_of(text, "App finished or crashed."), 1);
}
