// Finding and loading the external loss filter module.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/quellmark_loader.h"
#include "test_support.h"

namespace mvx::engine {
namespace {

namespace fs = std::filesystem;

// Tests where the loss filter module is looked for and which files are accepted as one. Each test
// builds a temporary folder tree, copies a working module, one of the wrong version or plain text
// into it, and hands the folders to QuellmarkLibrary::load. The load gives back an object even on
// failure, so the tests read available() first and then error() or the symbol lists. Modules must
// be copied and their permissions set before the load.
const fs::path kFakeFilter = FAKE_QUELLMARK_FILTER;
const fs::path kWrongVersionFilter = FAKE_QUELLMARK_FILTER_V99;

TEST(QuellmarkLoader, LoadsFromTheFolderAboveWhenNotBesideTheProgram) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::copy_file(kFakeFilter, dir / quellmark_filter_file_name());
    // The variable has to be set before the search folders are asked for, because they are worked
    // out from it: the program's folder first, then the one above.
    test::ScopedEnv program("MAROVINTEX_PROGRAM_DIR", (dir / "bin").string());
    auto folders = quellmark_search_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0], dir / "bin");
    EXPECT_EQ(folders[1], dir.path());

    // The capture starts before the load, since the line with the symbol count is written while
    // loading.
    test::LogCapture logs;
    auto lib = QuellmarkLibrary::load(folders);
    ASSERT_TRUE(lib->available()) << lib->error();
    EXPECT_EQ(lib->path(), dir / quellmark_filter_file_name());
    EXPECT_EQ(lib->avoid_symbols(), (std::set<std::string>{"AUDNZD", "EURTRY"}));
    EXPECT_TRUE(
        logs.contains("signal_trading_manager - INFO - Quellmark Filter loaded - 3 tradeable symbols"));

    // The call goes through the loaded module itself, which shows that its functions are bound and
    // that its list of failed filters, with each entry's name first, arrives intact.
    auto verdict = lib->get_quellmark_filter().filter_signal("GBPUSD", "BUY", nullptr);
    EXPECT_FALSE(verdict.approved);
    ASSERT_EQ(verdict.filters_failed.size(), 2u);
    EXPECT_EQ(verdict.filters_failed[0][0], "trend");
}

// With a trailing slash, the standard parent_path() of "/x/bin/" is "/x/bin", not "/x". The
// spelling must therefore be normalised before the parent is taken, or both entries would name the
// same folder.
TEST(QuellmarkLoader, TheFolderAboveHoweverTheProgramFolderIsSpelled) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    for (const std::string spelling : {"/bin", "/bin/", "/bin/.", "/bin/../bin/"}) {
        test::ScopedEnv program("MAROVINTEX_PROGRAM_DIR", dir.path().string() + spelling);
        auto folders = quellmark_search_folders();
        ASSERT_EQ(folders.size(), 2u) << spelling;
        EXPECT_EQ(folders[0], dir / "bin") << spelling;
        EXPECT_EQ(folders[1], dir.path()) << spelling;
    }
}

// The folder above holds a module of the wrong version, so a load that settled on that one would
// come back unavailable. The good copy in bin has to win.
TEST(QuellmarkLoader, TheProgramFolderComesFirst) {
    test::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::copy_file(kFakeFilter, dir / "bin" / quellmark_filter_file_name());
    fs::copy_file(kWrongVersionFilter, dir / quellmark_filter_file_name());
    auto lib = QuellmarkLibrary::load({dir / "bin", dir.path()});
    EXPECT_TRUE(lib->available()) << lib->error();
}

// Three failures are told apart here: no file, a file of another version and a file that is no
// library. In each the library object exists and can be queried; for the first two the symbol
// lists are checked to be empty.
TEST(QuellmarkLoader, AbsentOrIncompatibleModuleLeavesTheFilterUnavailable) {
    test::TempDir dir;
    test::LogCapture logs;
    auto missing = QuellmarkLibrary::load({dir.path()});
    EXPECT_FALSE(missing->available());
    EXPECT_TRUE(missing->avoid_symbols().empty());
    EXPECT_TRUE(logs.contains("signal_trading_manager - WARNING - Quellmark Filter not available: "));

    fs::copy_file(kWrongVersionFilter, dir / quellmark_filter_file_name());
    auto wrong = QuellmarkLibrary::load({dir.path()});
    EXPECT_FALSE(wrong->available());
    EXPECT_NE(wrong->error().find("version 99"), std::string::npos) << wrong->error();
    EXPECT_TRUE(wrong->all_tradeable().empty());

    // A file that is not a library at all.
    test::TempDir other;
    { std::ofstream(other / quellmark_filter_file_name()) << "not a library"; }
    auto junk = QuellmarkLibrary::load({other.path()});
    EXPECT_FALSE(junk->available());
    EXPECT_FALSE(junk->error().empty());
}

// Code loaded into the program must be its user's or the system's: a module file that another user
// owns or may rewrite, or that lies in a folder where others may swap it, is not loaded.
TEST(QuellmarkLoader, ModuleThatOthersCouldHavePlacedIsNotLoaded) {
    using fs::perms;
    struct Case {
        const char* name;
        perms file_added;    // on top of rwxr-xr-x
        perms folder_added;  // on top of rwx------
        bool loads;
    };
    const Case cases[] = {
        {"OwnFileOwnFolder", perms::none, perms::none, true},
        {"GroupReadableFolder", perms::none, perms::group_read | perms::group_exec, true},
        {"WorldWritableFile", perms::others_write, perms::none, false},
        {"WorldWritableFolder", perms::none, perms::others_all, false},
        {"WorldWritableStickyFolder", perms::none, perms::others_all | perms::sticky_bit, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir / "modules";
        fs::create_directories(folder);
        const fs::path module = folder / quellmark_filter_file_name();
        fs::copy_file(kFakeFilter, module);
        // The modes are set outright instead of being left to the copy and the umask, so each row
        // tests exactly the bits it names.
        fs::permissions(module, perms::owner_all | perms::group_read | perms::group_exec |
                                    perms::others_read | perms::others_exec | c.file_added);
        // A folder open to others lets them replace the file even when its own mode is strict. The
        // sticky bit takes that away by limiting renaming and deletion to owners, which is why
        // that row still loads.
        fs::permissions(folder, perms::owner_all | c.folder_added);
        test::LogCapture logs;
        auto lib = QuellmarkLibrary::load({folder});
        EXPECT_EQ(lib->available(), c.loads) << c.name << ": " << lib->error();
        if (!c.loads) {
            EXPECT_NE(lib->error().find("writable by other users"), std::string::npos)
                << c.name << ": " << lib->error();
            EXPECT_TRUE(logs.contains("signal_trading_manager - WARNING - Quellmark Filter not available: "))
                << c.name;
        }
    }

    // A file of another user, even in a folder of one's own.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    // Ownership is tested apart from the mode bits: the file gets another user's id while the
    // folder stays the caller's own. The skip above comes after the loop, so the permission rows
    // run for ordinary users too.
    test::TempDir dir;
    const fs::path module = dir / quellmark_filter_file_name();
    fs::copy_file(kFakeFilter, module);
    ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
    auto lib = QuellmarkLibrary::load({dir.path()});
    EXPECT_FALSE(lib->available());
    EXPECT_NE(lib->error().find("belongs to another user"), std::string::npos) << lib->error();
}

}  // namespace
}  // namespace mvx::engine
