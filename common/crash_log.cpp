/*
 * Writes the log of a dying process with raw descriptor calls, since a fatal signal handler cannot
 * rely on the heap. Opening the log publishes its descriptor in a shared atomic and installs the
 * signal and terminate handlers; the write functions take the descriptor from there and do nothing
 * while it is negative. A fatal signal writes the faulting thread's stack, then signals the other
 * threads one by one to write theirs. An uncaught exception goes through the terminate handler,
 * which closes the log before aborting.
 */
#include "common/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace mvx {

namespace {
std::atomic<int> g_fd{-1};
std::atomic<int> g_dump_signal{0};
// Stack dumps requested but not yet finished: the fault handler raises it before signalling a
// thread, and that thread's dump handler lowers it.
std::atomic<int> g_pending_dumps{0};
std::atomic<bool> g_in_fault{false};

// A short write continues where it stopped; an error or a zero return drops the rest, so a failing
// disk cannot trap the handler in this loop.
void write_str(int fd, const char* s) {
    size_t len = std::strlen(s);
    while (len > 0) {
        ssize_t n = ::write(fd, s, len);
        if (n <= 0) return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}

// Digits are filled in from the end of the buffer, without allocating: -11 puts '1' at index 22,
// '1' at 21 and '-' at 20. The loop stops at index 1 to leave room for the sign.
void write_num(int fd, long v) {
    char buf[24];
    int i = sizeof buf - 1;
    buf[i] = 0;
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    write_str(fd, buf + i);
}

void write_own_stack(int fd, const char* title) {
    write_str(fd, "\nThread ");
    write_num(fd, static_cast<long>(::syscall(SYS_gettid)));
    write_str(fd, title);
    write_str(fd, " (most recent call first):\n");
    void* frames[128];
    int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, fd);
}

// Runs on the thread being asked. The count drops even when no log is open, because the fault
// handler waits on it.
void dump_handler(int) {
    int fd = g_fd.load();
    if (fd >= 0) write_own_stack(fd, "");
    g_pending_dumps.fetch_sub(1);
}

void fatal_handler(int sig, siginfo_t*, void*) {
    if (g_in_fault.exchange(true)) {
        // A second fault while writing: give up at once.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        // The signal is blocked while its own handler runs, so the one just raised takes its
        // default action after this return.
        return;
    }
    int fd = g_fd.load();
    if (fd >= 0) {
        write_str(fd, "\nFatal fault: signal ");
        write_num(fd, sig);
        write_str(fd, " (");
        const char* description = sigdescr_np(sig);  // a static text; strsignal may translate and allocate
        write_str(fd, description ? description : "unknown signal");
        write_str(fd, ")\n");
        write_own_stack(fd, " (current thread)");
        // Ask every other thread to write its own stack.
        pid_t pid = ::getpid();
        pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        int dump_sig = g_dump_signal.load();
        // opendir allocates, which a signal handler must not: read the task list with raw calls.
        int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            // Static, to keep 8 KiB off the 64 KiB alternate stack; g_in_fault lets just one
            // thread get this far.
            alignas(8) static char buf[8192];
            for (;;) {
                long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
                if (n <= 0) break;
                for (long off = 0; off < n;) {
                    struct linux_dirent64 {
                        unsigned long long d_ino;
                        long long d_off;
                        unsigned short d_reclen;
                        unsigned char d_type;
                        char d_name[1];
                    };
                    auto* e = reinterpret_cast<linux_dirent64*>(buf + off);
                    // Advances before the checks below, so that a skipped entry ("." or "..", or
                    // this thread) cannot repeat forever.
                    off += e->d_reclen;
                    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                    long tid_value = 0;
                    for (const char* c = e->d_name; *c >= '0' && *c <= '9'; ++c)
                        tid_value = tid_value * 10 + (*c - '0');
                    pid_t tid = static_cast<pid_t>(tid_value);
                    if (tid == self) continue;
                    // Counted before sending, or the other thread could lower the count first; a
                    // failed send, as for a thread that has just ended, takes it back.
                    g_pending_dumps.fetch_add(1);
                    if (::syscall(SYS_tgkill, pid, tid, dump_sig) != 0) g_pending_dumps.fetch_sub(1);
                    // Wait up to ~200 ms for that thread so the stacks do not interleave.
                    for (int i = 0; i < 200 && g_pending_dumps.load() > 0; ++i) ::usleep(1000);
                }
            }
            ::close(dir);
        }
        write_str(fd, "\n\nApp finished or crashed.\n");
        ::fsync(fd);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// An exception that nothing catches ends the process through std::terminate, which runs before the
// stack is unwound: the stack written here is the one where the exception was thrown.
[[noreturn]] void on_terminate() {
    std::string what = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    crash_log_exception(what);
    // Closing sets g_fd to -1, so the SIGABRT from abort() finds no log and adds no second stack
    // or closing line.
    close_crash_log();
    std::abort();
}
}  // namespace

bool open_crash_log(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The new descriptor is published before the old one is closed, so a handler that loads it
    // afterwards gets an open file.
    int old = g_fd.exchange(fd);
    if (old >= 0) ::close(old);

    // Load the unwinder now so the handler does not allocate on first use.
    void* warm[4];
    ::backtrace(warm, 4);

    // A stack overflow leaves no room for a handler on the normal stack. The block is allocated
    // once and kept, as the kernel goes on using it; sigaltstack covers the calling thread alone.
    static char* altstack = nullptr;
    if (!altstack) {
        size_t size = 1 << 16;
        altstack = static_cast<char*>(std::malloc(size));
        stack_t ss{};
        ss.ss_sp = altstack;
        ss.ss_size = size;
        ::sigaltstack(&ss, nullptr);
    }
    struct sigaction sa {};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);

    g_dump_signal = SIGRTMIN + 3;
    struct sigaction da {};
    da.sa_handler = dump_handler;
    // System calls that the dump signal interrupts in other threads are restarted where the system
    // allows it.
    da.sa_flags = SA_RESTART;
    sigemptyset(&da.sa_mask);
    ::sigaction(g_dump_signal.load(), &da, nullptr);
    std::set_terminate(on_terminate);

    crash_log_write("Starting app...\n");
    return true;
}

void crash_log_write(const std::string& text) {
    int fd = g_fd.load();
    if (fd < 0) return;
    write_str(fd, text.c_str());
    ::fsync(fd);
}

void crash_log_exception(const std::string& what) {
    int fd = g_fd.load();
    if (fd < 0) return;
    write_str(fd, "\n\nException: ");
    write_str(fd, what.c_str());
    write_str(fd, "\n");
    void* frames[128];
    int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, fd);
    ::fsync(fd);
}

std::string current_stack_text() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // The names come in a single malloc block, so one free releases them all.
    char** names = ::backtrace_symbols(frames, n);
    if (!names) return "(no stack)";
    std::string text;
    for (int i = 1; i < n; ++i) {  // without this function's own frame
        if (!text.empty()) text += '\n';
        text += names[i];
    }
    std::free(names);
    return text;
}

void close_crash_log() {
    // The exchange lets one caller take the descriptor; a repeated close gets -1 and writes
    // nothing.
    int fd = g_fd.exchange(-1);
    if (fd < 0) return;
    write_str(fd, "\n\nApp finished or crashed.\n");
    ::fsync(fd);
    ::close(fd);
}

}  // namespace mvx
