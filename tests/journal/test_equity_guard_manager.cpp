#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "common/files.h"
#include "common/paths.h"
#include "journal/database_manager.h"
#include "journal/equity_guard_manager.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::journal;
using nlohmann::ordered_json;

namespace {

class EquityGuard : public ::testing::Test {
protected:
    test::ScopedEnv tz{"TZ", "Europe/Berlin"};
    test::ScopedManualClock clock;  // 2026-01-05 11:00 in Berlin
    test::TempDir dir;
    EquityGuardManager guard{dir / "state"};

    void write_state(const std::string& text) { std::ofstream(guard.state_file(), std::ios::binary) << text; }
    ordered_json file_json() { return ordered_json::parse(read_file(guard.state_file()).value()); }
};

std::vector<std::string> keys_of(const ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST(MachineKey, IsTheShortMd5OfAddressHostAndSystem) {
    EXPECT_EQ(derive_machine_key(123, "host", "Linux"), "faf9f0b440a5");
    EXPECT_EQ(derive_machine_key(187723572702975ULL, "my-pc", "Windows"), "24e3f97427e5");
    EXPECT_EQ(derive_machine_key(std::nullopt, "host", "Linux"), "default");
    EXPECT_EQ(derive_machine_key(123, std::nullopt, "Linux"), "default");
    EXPECT_EQ(derive_machine_key(123, "host", std::nullopt), "default");
    std::string key = equity_guard_machine_key();
    EXPECT_TRUE(key == "default" || std::regex_match(key, std::regex("[0-9a-f]{12}"))) << key;
}

struct AddressCase {
    const char* name;
    std::vector<std::uint64_t> configured;  // interfaces holding an IP address, in system order
    std::vector<std::uint64_t> links;       // Ethernet links, in interface index order
    std::optional<std::uint64_t> expected;
};

class HardwareAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(HardwareAddress, IsTheOneOfTheInterfaceInUse) {
    EXPECT_EQ(pick_hardware_address(GetParam().configured, GetParam().links), GetParam().expected);
}

// Addresses: 0x02.. and 0xce.. are locally administered, 0x00.. and 0x3c.. universally administered.
INSTANTIATE_TEST_SUITE_P(
    Machines, HardwareAddress,
    ::testing::Values(
        // A cloud machine: its network card has a local address, virtual links come before it.
        AddressCase{"VirtualLinksBeforeTheCardInUse",
                    {0x02fc00000001ULL},
                    {0xce7b3b0f58c4ULL, 0x8688cb51546dULL, 0x02fc00000001ULL},
                    0x02fc00000001ULL},
        // A laptop on Wi-Fi with its Ethernet port unplugged.
        AddressCase{"TheConnectedCardOverAnUnpluggedOne",
                    {0x3c22fb000002ULL},
                    {0x001a2b000001ULL, 0x3c22fb000002ULL},
                    0x3c22fb000002ULL},
        AddressCase{
            "OfflineUniversalOverLocal", {}, {0xce7b3b0f58c4ULL, 0x001a2b000001ULL}, 0x001a2b000001ULL},
        AddressCase{"OfflineFirstLocal", {}, {0xce7b3b0f58c4ULL, 0x02fc00000001ULL}, 0xce7b3b0f58c4ULL},
        AddressCase{"NoInterfaces", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EquityGuard, TheFileIsNamedAfterTheMachineInAFolderItCreates) {
    EXPECT_TRUE(std::filesystem::is_directory(dir / "state"));
    EXPECT_EQ(guard.state_file(),
              dir / "state" / ("equity_guard_state_" + equity_guard_machine_key() + ".json"));
    EXPECT_EQ(guard.device_id(), equity_guard_machine_key());
}

TEST_F(EquityGuard, WithoutAFileTradingIsUnlockedWithTheDefaultLimits) {
    auto lock = guard.is_trading_locked();
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.reason, "");
    EXPECT_EQ(guard.get_state(), guard.default_state());
    auto summary = guard.get_status_summary();
    EXPECT_EQ(keys_of(summary),
              (std::vector<std::string>{"device_id", "is_locked", "lock_reason", "lock_duration_seconds",
                                        "daily_drawdown", "total_drawdown", "max_daily_drawdown",
                                        "max_total_drawdown", "peak_equity", "daily_start_equity",
                                        "total_sl_hits", "lock_activations"}));
    EXPECT_EQ(summary["max_daily_drawdown"], 5.0);
    EXPECT_EQ(summary["max_total_drawdown"], 10.0);
    EXPECT_EQ(summary["is_locked"], false);
    EXPECT_TRUE(summary["lock_duration_seconds"].is_null());
    EXPECT_FALSE(std::filesystem::exists(guard.state_file()));  // reading never writes
}

TEST_F(EquityGuard, APartialFileIsFilledFromTheDefaults) {
    write_state(R"({"is_trading_locked": true, "lock_reason": "Daily drawdown 5.2% exceeded"})");
    auto lock = guard.is_trading_locked();
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(lock.reason, "Daily drawdown 5.2% exceeded");
    auto state = guard.get_state();
    auto defaults = guard.default_state();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (it.key() != "is_trading_locked" && it.key() != "lock_reason") {
            EXPECT_EQ(state[it.key()], it.value()) << it.key();
        }
    }
    EXPECT_EQ(guard.get_status_summary()["max_total_drawdown"], 10.0);
}

TEST_F(EquityGuard, AnotherMachinesDeviceIdReadsBackAsThisMachines) {
    write_state(R"({"device_id": "0123456789ab", "peak_equity": 5400.5, "monitor_note": "kept"})");
    auto state = guard.get_state();
    EXPECT_EQ(state["device_id"], guard.device_id());
    EXPECT_EQ(state["peak_equity"], 5400.5);
    EXPECT_EQ(state["monitor_note"], "kept");  // keys of the monitor pass through reads
    EXPECT_EQ(guard.get_status_summary()["device_id"], guard.device_id());
}

class DamagedStateFile : public EquityGuard, public ::testing::WithParamInterface<const char*> {};

// A state whose value is nested a few hundred thousand levels deep: copied or written out, such a
// document is walked by recursion past the end of the stack.
const char* deeply_nested_state() {
    static const std::string text =
        "{\"lock_reason\": " + std::string(300000, '[') + std::string(300000, ']') + "}";
    return text.c_str();
}

// A file that is there but cannot be read may hold a lock that cannot be seen: trading stays held,
// with the reason, until the file reads again; a reset writes it afresh.
TEST_P(DamagedStateFile, HoldsTradingUntilItIsReset) {
    write_state(GetParam());
    testing::internal::CaptureStdout();
    auto lock = guard.is_trading_locked();
    auto state = guard.get_state();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(lock.reason.rfind("Equity guard state cannot be read: ", 0), 0u) << lock.reason;
    EXPECT_EQ(guard.get_status_summary()["is_locked"], true);
    ordered_json expected = guard.default_state();
    expected["is_trading_locked"] = true;
    expected["lock_reason"] = lock.reason;
    EXPECT_EQ(state, expected);
    EXPECT_NE(out.find("Error loading equity guard state: "), std::string::npos) << out;
    EXPECT_EQ(read_file(guard.state_file()).value(), GetParam());  // and is left for its writer
    ASSERT_TRUE(guard.reset());
    EXPECT_FALSE(guard.is_trading_locked().locked);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedStateFile,
                         ::testing::Values(R"({"is_trading_locked": true, "lock_rea)", "", "[true]", "locked",
                                           "{\"lock_reason\": \"\xff\xfe\"}", deeply_nested_state()));

namespace {
// A state file that cannot be read: trading is held with the reason, and the read says unreadable.
void expect_unreadable_and_held(EquityGuardManager& guard) {
    testing::internal::CaptureStdout();
    auto lock = guard.is_trading_locked();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(lock.reason.rfind("Equity guard state cannot be read: ", 0), 0u) << lock.reason;
    EXPECT_EQ(guard.read_state_file().status, StateFileRead::Status::Unreadable);
}
}  // namespace

// Whether the file is there at all may be what cannot be found out (a link that loops, a folder that
// cannot be searched): that is no proof of "no file", so it holds trading like a damaged file.
TEST_F(EquityGuard, AFileWhosePresenceCannotBeCheckedHoldsTrading) {
    std::filesystem::create_symlink(guard.state_file().filename(), guard.state_file());
    expect_unreadable_and_held(guard);
}

// A state file linked to a place that is not there now (a share that is offline) is no missing file:
// the lock it holds cannot be seen. A reset writes the state afresh where the link points.
TEST_F(EquityGuard, AStateLinkedToAPlaceThatIsGoneHoldsTrading) {
    const auto target = dir / "offline" / "equity_guard_state.json";
    std::filesystem::create_symlink(target, guard.state_file());
    expect_unreadable_and_held(guard);

    ASSERT_TRUE(guard.reset());
    EXPECT_TRUE(std::filesystem::is_symlink(guard.state_file()));
    EXPECT_EQ(ordered_json::parse(read_file(target).value()), guard.reset_state());
    EXPECT_FALSE(guard.is_trading_locked().locked);
}

TEST_F(EquityGuard, ResetRestoresTheDefaultLimitsAndDropsOtherKeys) {
    write_state(R"({"is_trading_locked": true, "lock_reason": "Total drawdown", "max_daily_drawdown": 3,
                    "max_total_drawdown": 8, "total_sl_hits": 4, "device_id": "abc", "monitor_note": "x",
                    "last_top_15_symbols": ["EURUSD"]})");
    ASSERT_TRUE(guard.reset());
    auto written = file_json();
    EXPECT_EQ(keys_of(written),
              (std::vector<std::string>{
                  "is_trading_locked", "lock_reason", "lock_timestamp", "total_sl_hits", "lock_activations",
                  "reactivations", "peak_equity", "daily_start_equity", "current_daily_drawdown",
                  "current_total_drawdown", "max_daily_drawdown", "max_total_drawdown", "last_daily_reset",
                  "last_top_15_symbols", "last_signal_states", "baseline_established"}));
    EXPECT_EQ(written["max_daily_drawdown"], 5.0);
    EXPECT_EQ(written["max_total_drawdown"], 10.0);
    EXPECT_EQ(written["total_sl_hits"], 0);
    EXPECT_EQ(written["last_top_15_symbols"], ordered_json::array());
    EXPECT_EQ(written["last_signal_states"], ordered_json::object());
    std::string text = read_file(guard.state_file()).value();
    EXPECT_NE(text.find("\n  \"max_daily_drawdown\": 5.0,\n"), std::string::npos) << text;
    EXPECT_FALSE(guard.is_trading_locked().locked);
}

TEST_F(EquityGuard, AFailedWriteKeepsWhatWasThereAndSaysSo) {
    // A folder where the file should be: no write can replace it.
    std::filesystem::create_directories(guard.state_file());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(guard.reset());
    EXPECT_FALSE(guard.save_state(guard.default_state()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Error resetting equity guard: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error saving equity guard state: "), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_directory(guard.state_file()));
}

TEST_F(EquityGuard, SavedStateReadsBack) {
    auto state = guard.default_state();
    state["is_trading_locked"] = true;
    state["lock_reason"] = "Manual";
    ASSERT_TRUE(guard.save_state(state));
    EXPECT_EQ(guard.get_state(), state);
    EXPECT_TRUE(guard.is_trading_locked().locked);
}

struct DurationCase {
    const char* timestamp;  // JSON value
    std::optional<double> seconds;
};

class LockDuration : public EquityGuard, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(LockDuration, IsMeasuredFromTheLockTimestampWhenItReads) {
    write_state(std::string(R"({"is_trading_locked": true, "lock_timestamp": )") + GetParam().timestamp +
                "}");
    auto summary = guard.get_status_summary();
    if (GetParam().seconds)
        EXPECT_DOUBLE_EQ(summary["lock_duration_seconds"].get<double>(), *GetParam().seconds);
    else
        EXPECT_TRUE(summary["lock_duration_seconds"].is_null()) << summary.dump();
    EXPECT_TRUE(summary["is_locked"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Timestamps, LockDuration,
                         ::testing::Values(DurationCase{R"("2026-01-05T10:00:00")", 3600.0},
                                           DurationCase{R"("2026-01-05T10:59:59.500000")", 0.5},
                                           DurationCase{R"("yesterday")", std::nullopt},
                                           DurationCase{"12345", std::nullopt},
                                           DurationCase{"null", std::nullopt},
                                           // Past what the clock can hold: unreadable, not an overflow.
                                           DurationCase{R"("4052-01-05T10:00:00")", std::nullopt},
                                           DurationCase{R"("4052-01-05T10:00:00Z")", std::nullopt},
                                           DurationCase{R"("1500-01-01T00:00:00")", std::nullopt},
                                           // Within it, but further away than its ticks reach.
                                           DurationCase{R"("1700-01-01T00:00:00Z")", 10287943200.0}));

TEST_F(EquityGuard, ReadersDuringWritesNeverSeeAHalfFile) {
    // Both states written are locked; a reader that met a half-written file would read unlocked.
    auto a = guard.default_state();
    a["is_trading_locked"] = true;
    a["lock_reason"] = "Daily drawdown";
    auto b = a;
    b["lock_reason"] = std::string(4000, 'x');  // a longer file takes longer to write
    ASSERT_TRUE(guard.save_state(a));
    std::atomic<bool> stop{false};
    std::atomic<int> unlocked_reads{0};
    std::thread reader([&] {
        while (!stop)
            if (!guard.is_trading_locked().locked) ++unlocked_reads;
    });
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(guard.save_state(i % 2 ? a : b));
    stop = true;
    reader.join();
    EXPECT_EQ(unlocked_reads.load(), 0);
}

TEST(ProcessWide, TheJournalAndTheGuardLiveInTheApplicationDataFolder) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    auto& guard = get_equity_guard_manager();
    EXPECT_EQ(&guard, &get_equity_guard_manager());
    EXPECT_EQ(guard.state_file().parent_path(), app_data_dir());
    auto& db = get_database_manager();
    EXPECT_EQ(&db, &get_database_manager());
    EXPECT_EQ(db.db_path(), app_data_dir() / "trading_stats.db");
    EXPECT_TRUE(std::filesystem::exists(db.db_path()));
}

TEST(ProcessWide, TheJournalAndTheGuardStateAreTheOwnersOnly) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    namespace fs = std::filesystem;
    auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    DatabaseManager db(ensure_app_data_dir() / "trading_stats.db");
    db.record_equity(1000, 1000);
    EquityGuardManager guard;
    ASSERT_TRUE(guard.reset());
    EXPECT_EQ(fs::status(app_data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(db.db_path()).permissions() & fs::perms::all, owner_only);
    EXPECT_EQ(fs::status(guard.state_file()).permissions() & fs::perms::all, owner_only);
}
