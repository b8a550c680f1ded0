/*
 * Scoped helpers here change process-wide state in their constructors and undo it in their
 * destructors, so a test gets its setup by declaring a local object and its cleanup when that
 * object leaves scope, even after a failed ASSERT. The environment, the clock and the log sinks
 * are shared by the whole process. The free functions at the end turn calendar fields into
 * instants for use with the clock.
 */
#pragma once
// Small helpers shared by the tests: a temporary folder, a scoped environment variable, a manual
// clock installed for one test, and a capture of log records; with them the settings double.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "support/memory_settings.h"

namespace mvx::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mvx_test_XXXXXX").string();
        // mkdtemp overwrites the trailing XXXXXX in place, so it needs the writable buffer of
        // tmpl, and the result points into that buffer.
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // Copied before the change below, since setenv and unsetenv may invalidate the pointer
        // from getenv.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
        ::tzset();
    }

private:
    std::string name_;
    // Empty when the variable did not exist, so the destructor unsets it instead of leaving it set
    // to an empty string.
    std::optional<std::string> old_;
};

// Installs a ManualClock for the lifetime of the object.
class ScopedManualClock {
public:
    explicit ScopedManualClock(SystemTime start = from_epoch_seconds(1767607200))  // 2026-01-05 10:00 UTC
        : clock_(std::make_shared<ManualClock>(start)) {
        set_clock(clock_);
    }
    // No earlier clock is kept to put back, so these scopes should not be nested.
    ~ScopedManualClock() { set_clock(nullptr); }
    ManualClock& operator*() { return *clock_; }
    ManualClock* operator->() { return clock_.get(); }
    std::shared_ptr<ManualClock> shared() { return clock_; }

private:
    std::shared_ptr<ManualClock> clock_;
};

// Collects log records for the lifetime of the object.
class LogCapture {
public:
    LogCapture() {
        // The sink holds this, so the object must stay at its address until removal; the mutex
        // member already rules out copying and moving.
        id_ = add_log_sink([this](const LogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogCapture() { remove_log_sink(id_); }
    std::vector<LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool contains(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (auto& r : records_)
            if (r.line.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts matching records, not occurrences: a line holding the text twice adds one.
    int count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (auto& r : records_)
            if (r.line.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string s;
        for (auto& r : records_) s += r.line + "\n";
        return s;
    }

private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

inline std::tm calendar(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 2026-01-05 is stored as 126, 0, 5.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value leaves it open whether daylight saving time applies.
    tm.tm_isdst = -1;
    return tm;
}

// An instant given as UTC calendar time.
inline SystemTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return from_utc_tm(calendar(y, mo, d, h, mi, s));
}

// An instant given as local wall-clock time in the current time zone.
inline SystemTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return from_local_tm(calendar(y, mo, d, h, mi, s));
}

}  // namespace mvx::test
