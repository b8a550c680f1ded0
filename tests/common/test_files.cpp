#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "common/files.h"
#include "common/paths.h"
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

// A read that fails is no empty file: the settings, the guard state and the manual signals file
// would be taken for blank and written over.
TEST(Files, ReadThatFailsIsNoContent) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "a_folder");
    std::filesystem::create_symlink(dir / "gone", dir / "dangling");
    for (const auto& path : {dir / "a_folder", dir / "dangling", dir / "missing",
                             std::filesystem::path("/proc/self/mem")})  // answers every read with EIO
        EXPECT_FALSE(read_file(path)) << path;
    std::ofstream(dir / "empty").flush();
    EXPECT_EQ(read_file(dir / "empty"), std::string());
    std::string binary("a\0b\xFF\n", 5);
    ASSERT_TRUE(write_file_atomic(dir / "odd name \xFF\n;$(x)", binary));
    EXPECT_EQ(read_file(dir / "odd name \xFF\n;$(x)"), binary);
}

TEST(Files, SanitizedComponentsStayInTheirFolder) {
    EXPECT_EQ(sanitize_file_component("../../etc/passwd"), ".._.._etc_passwd");
    EXPECT_EQ(sanitize_file_component(".."), "_..");
    EXPECT_EQ(sanitize_file_component(""), "_");
    EXPECT_EQ(sanitize_file_component("3.31"), "3.31");
}

namespace {

namespace fs = std::filesystem;

fs::perms rights(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

int entries_in(const fs::path& dir) {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

// Where the settings file is a link and where it points, as users set them up.
struct LinkLayout {
    const char* name;
    const char* link_target;  // as stored in the link; "@" stands for the temporary folder
    const char* real_file;    // the file that must receive the content, relative to the folder
    bool target_exists;
};

class WriteThroughLink : public ::testing::TestWithParam<LinkLayout> {};

TEST_P(WriteThroughLink, ReplacesTheTargetAndKeepsTheLink) {
    const LinkLayout& c = GetParam();
    test::TempDir dir;
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "dotfiles");
    fs::path real = dir / c.real_file;
    if (c.target_exists) {
        ASSERT_TRUE(write_file_atomic(real, "old"));
        fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    std::string stored = c.link_target;
    if (stored.rfind("@", 0) == 0) stored = dir.path().string() + stored.substr(1);
    fs::path link = dir / "config" / "settings.json";
    if (std::string(c.name) == "Chain") {
        fs::create_symlink("middle.json", link);
        fs::create_symlink(stored, dir / "config" / "middle.json");
    } else {
        fs::create_symlink(stored, link);
    }

    ASSERT_TRUE(write_file_atomic(link, "new", FileAccess::OwnerOnly));

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real).value_or(""), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
    // An existing target keeps its rights; a new one is created as asked.
    EXPECT_EQ(rights(real), c.target_exists
                                ? fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                : fs::perms::owner_read | fs::perms::owner_write);
    // No temporary is left beside the link or the target.
    int links = std::string(c.name) == "Chain" ? 2 : 1;
    EXPECT_EQ(entries_in(dir / "config"), links + (real.parent_path() == dir / "config" ? 1 : 0));
    if (real.parent_path() != dir / "config") {
        EXPECT_EQ(entries_in(real.parent_path()), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WriteThroughLink,
    ::testing::Values(
        LinkLayout{"RelativeSameFolder", "real.json", "config/real.json", true},
        LinkLayout{"RelativeOtherFolder", "../dotfiles/settings.json", "dotfiles/settings.json", true},
        LinkLayout{"AbsoluteOtherFolder", "@/dotfiles/settings.json", "dotfiles/settings.json", true},
        LinkLayout{"Chain", "../dotfiles/settings.json", "dotfiles/settings.json", true},
        LinkLayout{"DanglingLink", "../dotfiles/new.json", "dotfiles/new.json", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Files, LinkLoopFailsAndWritesNothing) {
    test::TempDir dir;
    fs::create_symlink("b.json", dir / "a.json");
    fs::create_symlink("a.json", dir / "b.json");
    auto result = write_file_atomic(dir / "a.json", "new");
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("symbolic links"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir / "a.json"));
    EXPECT_EQ(entries_in(dir.path()), 2);
}

TEST(Files, NewFilesAreSharedOrOwnerOnlyAsAsked) {
    test::TempDir dir;
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_file_atomic(dir / "shared.json", "{}"));
    ASSERT_TRUE(write_file_atomic(dir / "private.json", "{}", FileAccess::OwnerOnly));
    create_owner_only_file(dir / "journal.db");
    ::umask(old_mask);
    using fs::perms;
    EXPECT_EQ(rights(dir / "shared.json"),
              perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    EXPECT_EQ(rights(dir / "private.json"), perms::owner_read | perms::owner_write);
    EXPECT_EQ(rights(dir / "journal.db"), perms::owner_read | perms::owner_write);
    // An existing file is left untouched.
    ASSERT_TRUE(write_file_atomic(dir / "kept.db", "data"));
    create_owner_only_file(dir / "kept.db");
    EXPECT_EQ(read_file(dir / "kept.db").value_or(""), "data");
}

TEST(AppDataFolder, IsCreatedForItsOwnerOnlyAndAnOpenOneIsClosed) {
    test::TempDir home;
    test::ScopedEnv env("HOME", home.path().string());
    mode_t old_mask = ::umask(022);
    fs::path dir = ensure_app_data_dir();
    EXPECT_EQ(dir, home / ".config" / "marovintex");
    EXPECT_EQ(rights(dir), fs::perms::owner_all);
    // A folder left readable by others (an earlier version) is closed; its files stay as they are.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(write_file_atomic(dir / "trading_stats.db", "x"));
    ensure_app_data_dir();
    ::umask(old_mask);
    EXPECT_EQ(rights(dir), fs::perms::owner_all);
    EXPECT_EQ(read_file(dir / "trading_stats.db").value_or(""), "x");
}

// Without HOME the folder is found from the working folder; a working folder that was removed
// under the program (started from a folder deleted since) leaves the user's home of the system.
TEST(AppDataFolder, IsFoundWithoutHomeEvenWhenTheWorkingFolderIsGone) {
    const fs::path before = fs::current_path();
    test::ScopedEnv env("HOME", std::nullopt);
    {
        test::TempDir work;
        fs::current_path(work.path());
        EXPECT_EQ(app_data_dir(), work / ".config" / "marovintex");
        fs::current_path(before);
    }
    fs::path gone;
    {
        test::TempDir work;
        gone = work.path();
        fs::current_path(gone);
    }
    ASSERT_FALSE(fs::exists(gone));
    fs::path dir;
    EXPECT_NO_THROW(dir = app_data_dir());
    fs::current_path(before);
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(dir, fs::path(user->pw_dir) / ".config" / "marovintex");
}

// Outside JSON is read to a bounded depth: 256 containers one inside the other still read, one more
// makes the text unreadable, and faults of the text itself stay the parser's own.
TEST(Files, ParseJsonBoundsTheNesting) {
    auto nested = [](int levels) {
        return "{\"v\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_EQ(parse_json(nested(MAX_JSON_DEPTH)).size(), 1u);
    EXPECT_THROW((void)parse_json(nested(MAX_JSON_DEPTH + 1)), std::runtime_error);
    EXPECT_THROW((void)parse_json(nested(500000)), std::runtime_error);
    EXPECT_EQ(parse_json(R"({"a": [1, {"b": "c"}]})")["a"][1]["b"], "c");
    EXPECT_THROW((void)parse_json("{\"a\": "), nlohmann::ordered_json::parse_error);
    EXPECT_THROW((void)parse_json("[1e400]"), nlohmann::ordered_json::out_of_range);
}

}  // namespace
