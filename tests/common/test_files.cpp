#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "common/files.h"
#include "test_support.h"

using namespace mvx;

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    test::TempDir dir;
    auto file = dir / "sub" / "state.json";
    ASSERT_TRUE(write_file_atomic(file, "old"));
    ASSERT_TRUE(write_file_atomic(file, "new content"));
    EXPECT_EQ(read_file(file).value(), "new content");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "sub")) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST(Files, ReplacementKeepsTheAccessRightsOfTheOldFile) {
    test::TempDir dir;
    auto file = dir / "marovintex_config.json";
    ASSERT_TRUE(write_file_atomic(file, "{}"));
    namespace fs = std::filesystem;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_file_atomic(file, "{\"user_name\": \"Alice\"}"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, FailedWriteKeepsTheOldFile) {
    test::TempDir dir;
    auto file = dir / "state.json";
    ASSERT_TRUE(write_file_atomic(file, "precious"));
    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 4;
    std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &lim);
    auto result = write_file_atomic(file, "a much longer replacement");
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(read_file(file).value(), "precious");
}

TEST(Files, JsonIsTwoSpaceIndentedAsciiWithEscapes) {
    nlohmann::ordered_json j;
    j["b"] = "\u20b1 caf\u00e9";
    j["a"] = {1, 2};
    j["emoji"] = "\U0001F511";
    EXPECT_EQ(dump_json(j),
              "{\n  \"b\": \"\\u20b1 caf\\u00e9\",\n  \"a\": [\n    1,\n    2\n  ],\n"
              "  \"emoji\": \"\\ud83d\\udd11\"\n}");
}

TEST(Files, KeepAsideMovesTheDamagedFile) {
    test::TempDir dir;
    auto file = dir / "cfg.json";
    std::ofstream(file) << "{broken";
    auto moved = keep_aside(file);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(*moved).value(), "{broken");
    EXPECT_EQ(moved->parent_path(), dir.path());
}

TEST(Files, SanitizedComponentsStayInTheirFolder) {
    EXPECT_EQ(sanitize_file_component("../../etc/passwd"), ".._.._etc_passwd");
    EXPECT_EQ(sanitize_file_component(".."), "_..");
    EXPECT_EQ(sanitize_file_component(""), "_");
    EXPECT_EQ(sanitize_file_component("3.31"), "3.31");
}
