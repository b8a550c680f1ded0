/*
 * Checks the text of single log lines first and then the debug log as it ends up on disk. The
 * formatting test fixes the clock and time zone so that the whole line can be compared. The other
 * two open a log in a temporary folder with init_logging, write through get_logger, and read the
 * file back only after shutdown_logging.
 */
#include <fstream>
#include <regex>

#include "common/logging.h"
#include "test_support.h"

using namespace mvx;

TEST(Logging, LineFormatUsesLocalTimeWithMillisecondsAndLevelNames) {
    test::ScopedEnv tz("TZ", "Asia/Manila");
    // Manila is eight hours ahead of UTC, so 06:05:09 UTC must come out as 14:05:09; a formatter
    // that used UTC would fail here.
    test::ScopedManualClock clock(test::utc(2025, 1, 31, 6, 5, 9) + std::chrono::milliseconds(123));
    EXPECT_EQ(format_log_line("api_client", LogLevel::Info, "hello"),
              "2025-01-31 14:05:09,123 - api_client - INFO - hello");
    EXPECT_EQ(format_log_line("x", LogLevel::Warning, "w"), "2025-01-31 14:05:09,123 - x - WARNING - w");
    EXPECT_EQ(format_log_line("x", LogLevel::Debug, ""), "2025-01-31 14:05:09,123 - x - DEBUG - ");
    EXPECT_EQ(format_log_line("x", LogLevel::Error, "e"), "2025-01-31 14:05:09,123 - x - ERROR - e");
}

TEST(Logging, ChannelsAppendToTheDebugLogAcrossOpens) {
    test::TempDir dir;
    auto file = dir / "gui_debug.log";
    { std::ofstream(file) << "earlier run\n"; }
    // The file already holds one line, so opening it by truncation would leave two lines instead
    // of three.
    ASSERT_TRUE(init_logging(file, false));
    get_logger("mt5_executor").debug("first");
    get_logger("marovintex_app").error("second");
    shutdown_logging();

    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier run");
    std::regex pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - mt5_executor - DEBUG - first)");
    EXPECT_TRUE(std::regex_match(lines[1], pattern)) << lines[1];
    EXPECT_NE(lines[2].find(" - marovintex_app - ERROR - second"), std::string::npos);
}

// A message quoting outside text (a service's error, a broker's comment) may hold line breaks or a
// NUL byte. The debug log keeps one line per message: a break would start a line that reads as
// another entry, a NUL would cut the rest of the message off.
TEST(Logging, EachMessageStaysOneWholeLineOfTheDebugLog) {
    // Each break or NUL turns into one space, so "\r\n" gives two. The explicit length 12 keeps
    // the NUL inside the string; built from the literal alone it would end at "before".
    const struct {
        std::string message;
        std::string logged;
    } cases[] = {
        {"error: bad\n2025-01-01 00:00:00,000 - api_client - INFO - forged",
         "error: bad 2025-01-01 00:00:00,000 - api_client - INFO - forged"},
        {"a\r\nb", "a  b"},
        {"a\rb", "a b"},
        {std::string("before\0after", 12), "before after"},
        {"tail\n", "tail "},
    };
    test::TempDir dir;
    auto file = dir / "gui_debug.log";
    ASSERT_TRUE(init_logging(file, false));
    for (const auto& c : cases) get_logger("api_client").warning(c.message);
    shutdown_logging();

    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // A break that got through would give more lines than cases. Stopping here also keeps cases[i]
    // within bounds below.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string tail = " - api_client - WARNING - " + cases[i].logged;
        EXPECT_TRUE(lines[i].ends_with(tail)) << lines[i];
    }
}
