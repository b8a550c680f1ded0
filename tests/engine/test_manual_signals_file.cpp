// The manual signals file: round trip with unknown fields, the loading rules, and a damaged file
// that is kept aside and never written over.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/files.h"
#include "engine/manual_signals_file.h"
#include "test_support.h"

namespace mvx::engine {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

SystemTime at(const char* local) {
    SystemTime t;
    EXPECT_TRUE(parse_local_iso(local, t));
    return t;
}

TEST(ManualSignalsFile, RoundTripKeepsOrderUnknownFieldsAndText) {
    test::ScopedEnv tz("TZ", "UTC");
    test::TempDir dir;
    const fs::path path = dir / MANUAL_SIGNALS_FILE_NAME;
    std::vector<SignalRecord> signals = {
        {{"symbol", "EURUSD"},
         {"direction", "BUY"},
         {"entry_price", 1.085},
         {"source", "manual"},
         {"note", "caf\xC3\xA9"},
         {"nested", {{"x", 1}}}},
        {{"symbol", "XAUUSD"},
         {"direction", "SELL"},
         {"source", "grid"},
         {"grid_index", 2},
         {"grid_total", 3}},
    };
    ManualSignalsFile file(path);
    EXPECT_EQ(file.save(signals, at("2025-01-31T14:05:09.123456")), "");

    const std::string text = read_file(path).value();
    EXPECT_NE(text.find("\"last_updated\": \"2025-01-31T14:05:09.123456\""), std::string::npos) << text;
    EXPECT_NE(text.find("caf\\u00e9"), std::string::npos) << "non-ASCII is escaped";
    EXPECT_NE(text.find("\n  \"signals\": ["), std::string::npos) << "two-space indent";

    ManualSignalsFile reread(path);
    auto loaded = reread.load();
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(loaded.signals, signals);
    EXPECT_EQ(loaded.signals[0].begin().key(), "symbol") << "member order survives";
}

TEST(ManualSignalsFile, MissingFileOrMemberIsAnEmptyList) {
    test::TempDir dir;
    ManualSignalsFile missing(dir / MANUAL_SIGNALS_FILE_NAME);
    auto a = missing.load();
    EXPECT_TRUE(a.ok());
    EXPECT_TRUE(a.signals.empty());

    ASSERT_TRUE(write_file_atomic(dir / MANUAL_SIGNALS_FILE_NAME, R"({"last_updated": "x"})"));
    ManualSignalsFile no_member(dir / MANUAL_SIGNALS_FILE_NAME);
    auto b = no_member.load();
    EXPECT_TRUE(b.ok()) << b.error;
    EXPECT_TRUE(b.signals.empty());
    EXPECT_FALSE(b.kept_aside);
}

// Each damaged content is moved aside whole; the records that still read are loaded and written
// back in its place, so the next start finds them, and the next save leaves the kept copy alone.
TEST(ManualSignalsFile, DamagedFileKeepsEveryRecordThatReads) {
    struct Case {
        std::string content;
        std::vector<std::string> recovered;  // the symbols loaded
        int unreadable;
    };
    const std::vector<Case> cases = {
        {"{\"signals\": [{\"symbol\": \"EUR", {}, 1},
        {"{\"signals\": [{\"symbol\": \"EURUSD\"}, {\"symbol\": \"GBPUSD\"}, {\"symbol\": \"USDJ",
         {"EURUSD", "GBPUSD"},
         1},
        {R"({"signals": [{"symbol": "EURUSD"}, 7, "x", {"symbol": "GBPUSD"}]})", {"EURUSD", "GBPUSD"}, 2},
        {R"({"signals": [{"symbol": "EURUSD"}]} trailing)", {"EURUSD"}, 0},
        {"{\"signals\": [{\"symbol\": \"EURUSD\", \"note\": \"caf\xE9\"}, {\"symbol\": \"GBPUSD\"}]}",
         {"EURUSD", "GBPUSD"},
         0},
        {"[1, 2]", {}, 0},
        {R"({"signals": {"a": 1}})", {}, 0},
        {"\xFF\xFE garbage", {}, 0},
        {"", {}, 0},
        // Brackets nested past any record this program writes: the record holding them goes, the
        // records around it stay.
        {R"({"signals": [{"symbol": "EURUSD"}, {"symbol": "GBPUSD", "x": )" + std::string(200000, '[') +
             std::string(200000, ']') + R"(}, {"symbol": "USDJPY"}]})",
         {"EURUSD", "USDJPY"},
         1},
        {R"({"signals": [{"symbol": "EURUSD"}], "extra": )" + std::string(200000, '['), {"EURUSD"}, 0},
        {R"({"signals": [{"symbol": "EURUSD"}, {"symbol": "GBPUSD", "x": )" + std::string(200000, '['),
         {"EURUSD"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 120));
        test::TempDir dir;
        const fs::path path = dir / MANUAL_SIGNALS_FILE_NAME;
        ASSERT_TRUE(write_file_atomic(path, c.content));
        ManualSignalsFile file(path);
        auto loaded = file.load();
        EXPECT_FALSE(loaded.ok());
        std::vector<std::string> symbols;
        for (const auto& s : loaded.signals) symbols.push_back(s["symbol"]);
        EXPECT_EQ(symbols, c.recovered);
        EXPECT_EQ(loaded.unreadable_entries, c.unreadable);
        ASSERT_TRUE(loaded.kept_aside);
        EXPECT_EQ(read_file(*loaded.kept_aside).value(), c.content);
        EXPECT_EQ(loaded.rewrite_error, "");

        // The next start reads the recovered records from a sound file.
        auto again = ManualSignalsFile(path).load();
        EXPECT_TRUE(again.ok()) << again.error;
        EXPECT_EQ(again.signals, loaded.signals);

        EXPECT_EQ(file.save({{{"symbol", "NZDUSD"}}}, SystemTime{}), "");
        EXPECT_EQ(files_in(dir.path()).size(), 2u);
        EXPECT_EQ(read_file(*loaded.kept_aside).value(), c.content);
        EXPECT_EQ(ManualSignalsFile(path).load().signals.size(), 1u);
    }
}

TEST(ManualSignalsFile, NestedUnknownFieldsSurviveUpToTheDepthLimit) {
    test::TempDir dir;
    const fs::path path = dir / MANUAL_SIGNALS_FILE_NAME;
    // The top object, the list and the record take three of the levels.
    const std::string nested = std::string(253, '[') + std::string(253, ']');
    ASSERT_TRUE(write_file_atomic(path, R"({"signals": [{"symbol": "EURUSD", "x": )" + nested + "}]}"));
    auto loaded = ManualSignalsFile(path).load();
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    ASSERT_EQ(loaded.signals.size(), 1u);
    EXPECT_EQ(loaded.signals[0]["x"].dump(), nested);
}

TEST(ManualSignalsFile, TextThatIsNotUtf8IsReplacedNotLost) {
    test::TempDir dir;
    const fs::path path = dir / MANUAL_SIGNALS_FILE_NAME;
    ASSERT_TRUE(write_file_atomic(path, "{\"signals\": [{\"symbol\": \"EURUSD\", \"note\": \"caf\xE9\"}]}"));
    auto loaded = ManualSignalsFile(path).load();
    EXPECT_NE(loaded.error.find("UTF-8"), std::string::npos) << loaded.error;
    ASSERT_EQ(loaded.signals.size(), 1u);
    EXPECT_EQ(loaded.signals[0]["note"], "caf\xEF\xBF\xBD");
}

TEST(ManualSignalsFile, TheErrorSaysWhereTheFileBreaksOff) {
    test::TempDir dir;
    const fs::path path = dir / MANUAL_SIGNALS_FILE_NAME;
    ASSERT_TRUE(
        write_file_atomic(path, "{\"signals\": [\n  {\"symbol\": \"EURUSD\"},\n  {\"symbol\": \"GBP"));
    auto loaded = ManualSignalsFile(path).load();
    EXPECT_EQ(loaded.error.rfind("the file breaks off or is not JSON: parse error at line 3", 0), 0u)
        << loaded.error;
    EXPECT_NE(loaded.error.find("1 entry is not a record"), std::string::npos) << loaded.error;
}

TEST(ManualSignalsFile, DamagedFileThatCannotBeMovedIsNeverOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    test::TempDir dir;
    const fs::path sub = dir / "program";
    fs::create_directories(sub);
    const fs::path path = sub / MANUAL_SIGNALS_FILE_NAME;
    ASSERT_TRUE(write_file_atomic(path, "{not json"));
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);  // no renames in the folder
    ManualSignalsFile file(path);
    auto loaded = file.load();
    EXPECT_FALSE(loaded.ok());
    EXPECT_FALSE(loaded.kept_aside);
    EXPECT_NE(file.save({{{"symbol", "GBPUSD"}}}, SystemTime{}), "");
    fs::permissions(sub, fs::perms::owner_all);
    EXPECT_EQ(read_file(path).value(), "{not json");
}

// A file whose presence could not be checked at start (a folder not yet reachable) may be there: the
// list read as empty must not be written over it once it can be reached.
TEST(ManualSignalsFile, AFileThatCouldNotBeLookedForIsNeverOverwritten) {
    test::TempDir dir;
    const fs::path sub = dir / "program";
    fs::create_symlink("program", sub);  // a link to itself: every look at the file fails
    const fs::path path = sub / MANUAL_SIGNALS_FILE_NAME;
    ManualSignalsFile file(path);
    auto loaded = file.load();
    EXPECT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.signals.empty());

    fs::remove(sub);
    fs::create_directories(sub);
    const std::string saved = R"({"signals": [{"symbol": "EURUSD"}, {"symbol": "USDJPY"}]})";
    ASSERT_TRUE(write_file_atomic(path, saved));
    EXPECT_NE(file.save({{{"symbol", "GBPUSD"}}}, SystemTime{}), "");
    EXPECT_EQ(read_file(path).value(), saved);
}

}  // namespace
}  // namespace mvx::engine
