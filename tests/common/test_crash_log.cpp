#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "common/crash_log.h"
#include "common/files.h"
#include "test_support.h"

using namespace mvx;

namespace {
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
