#pragma once
// A journal on a fresh file in a temporary folder, with a manual clock and a pinned time zone.

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>

#include "journal/database_manager.h"
#include "test_support.h"

namespace mvx::test {

class JournalFixture {
public:
    explicit JournalFixture(const std::string& tz) : tz_("TZ", tz) {}

    journal::DatabaseManager& db() {
        if (!db_) db_ = std::make_unique<journal::DatabaseManager>(path());
        return *db_;
    }
    std::filesystem::path path() const { return dir_ / "trading_stats.db"; }
    ManualClock& clock() { return *clock_; }
    void at(SystemTime t) { clock_->set(t); }

    // A second, independent connection to the same file, for looking behind the journal's back.
    SQLite::Database raw() { return SQLite::Database(path().string(), SQLite::OPEN_READWRITE); }
    long long count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

private:
    ScopedEnv tz_;
    ScopedManualClock clock_;
    TempDir dir_;
    std::unique_ptr<journal::DatabaseManager> db_;
};

}  // namespace mvx::test
