/*
 * Exercises ConfigManager through a real settings file in a temporary folder and an in-memory
 * credential store. Most tests write or change settings through one manager, then inspect the raw
 * file, the store and a second manager opened over the same two, which stands for a restart. They
 * pin down where secrets may end up, what happens to files that are damaged or out of reach, and
 * how failures are logged and reported. Switching the store off, or putting a file where a folder
 * is needed, provokes the failures.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include "app/config_manager.h"
#include "app/setting_keys.h"
#include "common/files.h"
#include "support/memory_credential_store.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Base64 of the UTF-8 bytes of "pässwörd " (trailing blank included).
constexpr const char* LEGACY_PASSWORD = "p\u00e4ssw\u00f6rd ";
constexpr const char* LEGACY_PASSWORD_B64 = "cMIdc9C6s7ZpNSO=";

// The secrets in the form the older file holds them, hence the encoded password. Both the
// rewritten file and the log are searched for these.
const char* const LEGACY_SECRETS[] = {"tok-legacy-current", "tok-saved-a", "tok-saved-b",
                                      LEGACY_PASSWORD_B64};

// Holds four secrets: the current token, two saved tokens and the password. The "note" and
// "window_layout" members are there to show that a migration carries along data it has no use for.
json legacy_file() {
    return json::parse(R"({
      "api_token": "tok-legacy-current",
      "user_name": "Alice",
      "saved_api_keys": [
        {"token": "tok-saved-a", "name": "Account A", "email": "a@example.com"},
        {"token": "tok-saved-b", "name": "Account B", "email": "b@example.com", "note": "kept"}
      ],
      "mt5_login": 5550123,
      "mt5_server": "ICMarketsSC-Demo",
      "mt5_pwd_temp": "cMIdc9C6s7ZpNSO=",
      "window_layout": {"splitter": [3, 1]}
    })");
}

// The file and the store outlive any single manager, so calling open() again acts as the next
// program start. `home_` is built from `dir_` and must stay declared after it.
class ConfigManagerTest : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "marovintex_config.json"; }
    std::unique_ptr<ConfigManager> open() { return std::make_unique<ConfigManager>(file().string(), store_); }
    // Binary mode keeps the bytes exactly as given, which the comparisons with raw() rely on. The
    // stream is closed on return, so a manager opened next sees the whole content.
    void write_raw(const std::string& content) {
        std::ofstream out(file(), std::ios::binary);
        out << content;
    }
    // A missing file reads as empty text, so on_disk() then throws a parse error and fails the
    // test.
    std::string raw() const { return read_file(file()).value_or(""); }
    json on_disk() const { return json::parse(raw()); }

    test::TempDir dir_;
    test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
};

}  // namespace

TEST_F(ConfigManagerTest, RelativeNameLivesInTheDataFolderAbsolutePathAsGiven) {
    ConfigManager relative("profile.json", store_);
    EXPECT_EQ(relative.config_file(), dir_ / "home" / ".config" / "marovintex" / "profile.json");
    // The folder must exist as soon as the manager is constructed, before any setting is saved.
    EXPECT_TRUE(fs::is_directory(dir_ / "home" / ".config" / "marovintex"));
    relative.set("display_currency", "PHP");
    EXPECT_TRUE(fs::exists(relative.config_file()));

    ConfigManager absolute(file().string(), store_);
    EXPECT_EQ(absolute.config_file(), file());
}

TEST_F(ConfigManagerTest, SettingsFileIsTheOwnersOnlyAndALinkToItStaysALink) {
    // Masking with fs::perms::all leaves the permission bits, so the comparison also fails if
    // group or others have any access.
    auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
    open()->set("user_name", "Alice");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, owner_only);

    // Settings kept elsewhere (a dotfiles folder) and linked into place.
    fs::create_directories(dir_ / "dotfiles");
    // Moves the real file away and leaves a link at the path the manager is given.
    fs::rename(file(), dir_ / "dotfiles" / "marovintex_config.json");
    fs::create_symlink(dir_ / "dotfiles" / "marovintex_config.json", file());
    auto config = open();
    EXPECT_EQ(config->get("user_name"), "Alice");
    config->set("user_name", "Bob");
    // Renaming a new file over the link would turn it into a plain file and leave the target
    // stale, so both the link and the content behind it are checked.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(json::parse(read_file(dir_ / "dotfiles" / "marovintex_config.json").value())["user_name"],
              "Bob");
}

TEST_F(ConfigManagerTest, NullIsKeptApartFromAbsentAcrossRestarts) {
    {
        auto cfg = open();
        // The second argument of get() applies only to an absent member. Once null has been set,
        // null comes back and the default is ignored, as the checks after the sign-out show.
        EXPECT_EQ(cfg->get("user_name", "User"), "User");  // absent: the reader's default
        EXPECT_TRUE(cfg->get("never_written").is_null());
        cfg->set("user_name", "Alice");
        cfg->set_api_token("tok-1");
        // Sign-out.
        cfg->set_api_token(std::nullopt);
        cfg->set("user_name", nullptr);
        cfg->set("user_email", nullptr);
        EXPECT_TRUE(cfg->get("user_name", "User").is_null());
        EXPECT_TRUE(cfg->get("api_token", "fallback").is_null());
    }
    auto cfg = open();
    EXPECT_TRUE(cfg->get("user_name", "User").is_null());
    EXPECT_TRUE(cfg->get("user_email", "").is_null());
    EXPECT_FALSE(cfg->get_api_token().has_value());
    // The sign-out is recorded in the file as an explicit null, not by dropping the member; that
    // is how the next start can tell it from "never signed in".
    EXPECT_TRUE(on_disk().at("api_token").is_null());
}

TEST_F(ConfigManagerTest, TypedReadersUseTheirDefaultsAndTheServiceAddress) {
    auto cfg = open();
    // No file exists yet, so these readers can only return the defaults passed to them.
    EXPECT_EQ(setting_string(*cfg, settings::DISPLAY_CURRENCY, settings::DEFAULT_DISPLAY_CURRENCY), "USD");
    EXPECT_TRUE(
        setting_bool(*cfg, settings::GLOBAL_TRAILING_ENABLED, settings::DEFAULT_GLOBAL_TRAILING_ENABLED));
    EXPECT_DOUBLE_EQ(
        setting_double(*cfg, settings::GLOBAL_TRAILING_TRIGGER, settings::DEFAULT_GLOBAL_TRAILING_TRIGGER),
        10.0);
    EXPECT_TRUE(
        setting_bool(*cfg, settings::EQUITY_MONITOR_ENABLED, settings::DEFAULT_EQUITY_MONITOR_ENABLED));
    // The default is true, so a stored false that was mistaken for "absent" would show up here. It
    // is read through a fresh manager to prove that it was saved.
    cfg->set(settings::EQUITY_MONITOR_ENABLED, false);
    EXPECT_FALSE(
        setting_bool(*open(), settings::EQUITY_MONITOR_ENABLED, settings::DEFAULT_EQUITY_MONITOR_ENABLED));
    EXPECT_EQ(cfg->get_api_url(), default_api_url());
    cfg->set("api_url", "https://service.test");
    EXPECT_EQ(cfg->get_api_url(), "https://service.test");
    EXPECT_EQ(open()->get_api_url(), "https://service.test");
}

TEST_F(ConfigManagerTest, RewriteKeepsUnknownMembersAndWritesPlainAsciiWithTwoSpaces) {
    write_raw(
        R"({"zeta": {"nested": [1, 2, {"x": null}]}, "display_currency": "USD", "alpha": "\u00e9t\u00e9"})");
    auto cfg = open();
    cfg->set("display_currency", "PHP");
    cfg->set("user_name", "Zo\u00eb \u20b1");

    std::string text = raw();
    json disk = on_disk();
    EXPECT_EQ(disk.at("zeta"), json::parse(R"({"nested": [1, 2, {"x": null}]})"));
    EXPECT_EQ(disk.at("alpha"), "\u00e9t\u00e9");
    EXPECT_EQ(disk.at("display_currency"), "PHP");
    std::vector<std::string> order;
    for (auto it = disk.begin(); it != disk.end(); ++it) order.push_back(it.key());
    // Existing members keep their places even when changed, and new ones go to the end. The check
    // works because `json` is the ordered variant here.
    EXPECT_EQ(order, (std::vector<std::string>{"zeta", "display_currency", "alpha", "user_name"}));
    // The unsigned type matters: as a signed char, a byte of 0x80 or above would be negative and
    // pass the comparison.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << "the settings file must be plain ASCII";
    EXPECT_NE(text.find("\\u00eb"), std::string::npos);
    // Two blanks for the first level and four for the second show the indentation step.
    EXPECT_NE(text.find("\n  \"zeta\": {\n    \"nested\""), std::string::npos);
}

class DamagedSettingsFile : public ConfigManagerTest, public ::testing::WithParamInterface<const char*> {};

// A setting nested a few hundred thousand levels deep: copied or written out, such a document is
// walked by recursion past the end of the stack.
const char* deeply_nested_settings() {
    // The brackets are balanced, so only the depth makes this text unacceptable. It is static
    // because the caller gets a pointer into it, which has to stay valid while the parameterised
    // tests run.
    static const std::string text = "{\"display_currency\": \"PHP\", \"zeta\": " + std::string(300000, '[') +
                                    std::string(300000, ']') + "}";
    return text.c_str();
}

// Opening must leave a damaged file alone; the first change moves it aside byte for byte and
// starts a new file with just the changed setting.
TEST_P(DamagedSettingsFile, IsKeptAsideBeforeTheFirstRewrite) {
    const std::string damaged = GetParam();
    write_raw(damaged);
    auto cfg = open();
    // Two of the contents do say "PHP"; getting the default shows that nothing is salvaged from a
    // damaged document.
    EXPECT_EQ(cfg->get("display_currency", "USD"), "USD");
    EXPECT_EQ(raw(), damaged) << "nothing is replaced until a setting changes";

    cfg->set("hide_startup_guide", true);
    EXPECT_EQ(on_disk(), json::parse(R"({"hide_startup_guide": true})"));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        if (e.path().filename().string().rfind("marovintex_config.json.corrupt-", 0) == 0)
            aside.push_back(e.path());
    // ASSERT stops the test here, as the next line indexes the list.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value(), damaged);

    cfg->set("display_currency", "PHP");  // later rewrites move nothing more aside
    int files = 0;
    // Adds one per regular file: the settings file and the single copy kept aside make two.
    for (const auto& e : fs::directory_iterator(dir_.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2);
}

// A truncated object, an array, an empty file, a bare string and the deep nesting. The array and
// the string are valid JSON, yet they count as damaged because the top level must be an object.
INSTANTIATE_TEST_SUITE_P(Contents, DamagedSettingsFile,
                         ::testing::Values("{\"display_currency\": \"PHP\",", "[1, 2, 3]", "",
                                           "\"just text\"", deeply_nested_settings()));

// A file that could not even be looked for at start (a folder not reachable yet) may be there with
// every setting: it is kept aside, not replaced, by the first rewrite once it can be reached.
TEST_F(ConfigManagerTest, AFileThatCouldNotBeLookedForIsKeptAsideNotReplaced) {
    const fs::path loop = dir_ / "profile";
    // The relative target resolves to the link itself, so a lookup fails with an error that
    // differs from "not found".
    fs::create_symlink("profile", loop);  // a link to itself: every look through it fails
    const fs::path path = loop / "marovintex_config.json";
    test::LogCapture logs;
    ConfigManager cfg(path.string(), store_);
    EXPECT_TRUE(logs.contains("Cannot read settings file " + path.string())) << path;

    // Removes the link itself, after which a real folder can take its name.
    fs::remove(loop);
    fs::create_directory(loop);
    const std::string saved = R"({"display_currency": "PHP", "hide_startup_guide": true})";
    ASSERT_TRUE(write_file_atomic(path, saved));
    // This manager never saw the saved content, so writing its own state over the file would lose
    // both settings.
    cfg.set("quellmark_adx", false);
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(loop))
        if (e.path().filename().string().rfind("marovintex_config.json.corrupt-", 0) == 0)
            aside.push_back(read_file(e.path()).value());
    EXPECT_EQ(aside, std::vector<std::string>{saved});
}

TEST_F(ConfigManagerTest, BytesThatAreNotUtf8CostOnlyTheirOwnCharacters) {
    // A file edited by hand in an editor of another encoding: one name in Latin-1. The other
    // settings stay in force; the file as it was is kept aside before the first rewrite.
    const std::string edited =
        "{\n  \"display_currency\": \"PHP\",\n  \"user_name\": \"Jos\xE9\",\n"
        "  \"hide_startup_guide\": true,\n  \"mt5_login\": 5550123\n}\n";
    // The stray byte sits in the user name only; the members before and after it must still be
    // read.
    write_raw(edited);
    test::LogCapture logs;
    auto cfg = open();
    EXPECT_EQ(cfg->get("display_currency", "USD"), "PHP");
    EXPECT_EQ(cfg->get("hide_startup_guide", false), true);
    // One bad byte becomes the three-byte UTF-8 form of the replacement character.
    EXPECT_EQ(cfg->get("user_name"), "Jos\xEF\xBF\xBD");  // U+FFFD in place of the stray byte
    EXPECT_EQ(cfg->get_mt5_credentials().at("login"), 5550123);
    EXPECT_TRUE(logs.contains("not valid UTF-8"));
    EXPECT_EQ(raw(), edited) << "nothing is replaced until a setting changes";

    // The replacement has lost the original byte, so this first rewrite must keep the old file
    // aside even though its settings were usable.
    cfg->set("global_trailing_trigger", 25.0);
    json disk = on_disk();
    EXPECT_EQ(disk.at("display_currency"), "PHP");
    EXPECT_EQ(disk.at("global_trailing_trigger"), 25.0);
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_.path()))
        if (e.path().filename().string().rfind("marovintex_config.json.corrupt-", 0) == 0)
            aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value(), edited);
}

TEST_F(ConfigManagerTest, OlderPlainFileSignsInAndMovesItsSecretsIntoTheStore) {
    write_raw(legacy_file().dump(2));
    test::LogCapture logs;
    {
        auto cfg = open();
        // Nothing is set in this block: opening and reading alone must have moved the secrets by
        // the time the file is examined.
        EXPECT_EQ(cfg->get_api_token(), "tok-legacy-current");
        EXPECT_EQ(cfg->get("api_token"), "tok-legacy-current");
        EXPECT_EQ(cfg->get("saved_api_keys"), json::parse(R"([
          {"token": "tok-saved-a", "name": "Account A", "email": "a@example.com"},
          {"token": "tok-saved-b", "name": "Account B", "email": "b@example.com", "note": "kept"}])"));
        auto creds = cfg->get_mt5_credentials();
        EXPECT_EQ(creds.at("login"), 5550123);
        EXPECT_EQ(creds.at("server"), "ICMarketsSC-Demo");
        EXPECT_EQ(creds.at("password"), LEGACY_PASSWORD);
        EXPECT_TRUE(cfg->secrets_persistent());
    }
    std::string text = raw();
    for (const char* secret : LEGACY_SECRETS) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    json disk = on_disk();
    // The member is removed, not set to null, since null would mean signed out.
    EXPECT_FALSE(disk.contains("api_token"));
    EXPECT_FALSE(disk.contains("mt5_pwd_temp"));
    EXPECT_EQ(disk.at("window_layout"), legacy_file().at("window_layout"));
    EXPECT_EQ(disk.at("saved_api_keys").at(1).at("note"), "kept");
    EXPECT_EQ(store_->value("api_token"), "tok-legacy-current");
    EXPECT_EQ(store_->value("mt5_password"), LEGACY_PASSWORD);
    // The current token, the password and one entry for each of the two saved keys.
    EXPECT_EQ(store_->entries().size(), 4u);

    // The next start reads everything back from the store.
    auto cfg = open();
    // The file no longer holds any secret, so these values can come only from the store.
    EXPECT_EQ(cfg->get_api_token(), "tok-legacy-current");
    EXPECT_EQ(cfg->get("saved_api_keys").at(0).at("token"), "tok-saved-a");
    EXPECT_EQ(cfg->get_mt5_credentials().at("password"), LEGACY_PASSWORD);
    for (const char* secret : LEGACY_SECRETS) EXPECT_FALSE(logs.contains(secret));
}

TEST_F(ConfigManagerTest, OlderPlainFileWithoutAStoreIsReadAndLeftAsItWas) {
    // Must come before open(), so that the manager meets an unavailable store while loading.
    store_->set_available(false);
    std::string original = legacy_file().dump(2);
    write_raw(original);
    test::LogCapture logs;
    auto cfg = open();
    EXPECT_EQ(cfg->get_api_token(), "tok-legacy-current");
    EXPECT_EQ(cfg->get("saved_api_keys").at(1).at("token"), "tok-saved-b");
    EXPECT_EQ(cfg->get_mt5_credentials().at("password"), LEGACY_PASSWORD);
    EXPECT_FALSE(cfg->secrets_persistent());
    // With nowhere to move the secrets, taking them out of the file would lose them; the file must
    // stay identical to the byte.
    EXPECT_EQ(raw(), original);

    // A change of something else keeps the older entries where they were.
    auto keys = cfg->get("saved_api_keys");
    keys.push_back({{"token", "tok-new"}, {"name", "New"}, {"email", ""}});
    // The list now mixes two tokens already in plain text in the file with one that is not. The
    // old two stay there, while the new one is readable from this manager but must not reach the
    // disk.
    cfg->set("saved_api_keys", keys);
    cfg->set("display_currency", "PHP");
    json disk = on_disk();
    EXPECT_EQ(disk.at("saved_api_keys").at(0).at("token"), "tok-saved-a");
    EXPECT_EQ(raw().find("tok-new"), std::string::npos) << "a new secret is never written in plain";
    EXPECT_EQ(cfg->get("saved_api_keys").at(2).at("token"), "tok-new");

    // A new current token replaces the plain one of the file, in memory only.
    cfg->set_api_token("tok-session");
    EXPECT_EQ(cfg->get_api_token(), "tok-session");
    // The superseded token must go from the file as well, or the next start would sign in with it.
    EXPECT_FALSE(on_disk().contains("api_token"));
    EXPECT_EQ(raw().find("tok-session"), std::string::npos);

    int warnings = 0;
    for (const auto& r : logs.records()) {
        warnings += r.message.find("Credential store unavailable") != std::string::npos;
        for (const char* secret : {"tok-legacy-current", "tok-saved-a", "tok-new", "tok-session"})
            EXPECT_EQ(r.line.find(secret), std::string::npos);
    }
    // Several operations needed the store, but its absence is logged once per manager, not per
    // operation.
    EXPECT_EQ(warnings, 1);
}

TEST_F(ConfigManagerTest, NewSecretsGoOnlyToTheStore) {
    {
        auto cfg = open();
        cfg->set_api_token("tok-fresh");
        cfg->set_mt5_credentials(777, "Exness-MT5Real", "pw fresh");
        cfg->set("saved_api_keys",
                 json::parse(R"([{"token": "tok-k1", "name": "K1", "email": "k1@example.com"}])"));
        // Setting the token by its key must take the same route as set_api_token(): it replaces
        // "tok-fresh" in the store and stays out of the file.
        cfg->set("api_token", "tok-via-set");
    }
    std::string text = raw();
    for (const char* secret : {"tok-fresh", "pw fresh", "tok-k1", "tok-via-set"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    auto cfg = open();
    EXPECT_EQ(cfg->get_api_token(), "tok-via-set");
    EXPECT_EQ(cfg->get_mt5_credentials(),
              json::parse(R"({"login": 777, "server": "Exness-MT5Real", "password": "pw fresh"})"));
    EXPECT_EQ(cfg->get("saved_api_keys"),
              json::parse(R"([{"token": "tok-k1", "name": "K1", "email": "k1@example.com"}])"));
}

TEST_F(ConfigManagerTest, TerminalPasswordChangesOnlyWhenOneIsGiven) {
    auto cfg = open();
    // With nothing saved, all three members are present and null, so callers can use at() without
    // a check.
    EXPECT_EQ(cfg->get_mt5_credentials(),
              json::parse(R"({"login": null, "server": null, "password": null})"));
    cfg->set_mt5_credentials(1, "A-Demo", "first");
    // An omitted password and an empty one both keep the stored one, while login and server change
    // each time: the result is login 3 with the password "first".
    cfg->set_mt5_credentials(2, "B-Live");
    cfg->set_mt5_credentials(3, "C-Live", "");
    EXPECT_EQ(cfg->get_mt5_credentials(),
              json::parse(R"({"login": 3, "server": "C-Live", "password": "first"})"));
}

TEST_F(ConfigManagerTest, SavedKeysKeepTheirStoreEntriesUntilRemoved) {
    auto cfg = open();
    json two = json::parse(R"([{"token": "tok-1", "name": "One", "email": ""},
                               {"token": "tok-2", "name": "Two", "email": "two@example.com"}])");
    cfg->set("saved_api_keys", two);
    EXPECT_EQ(cfg->get("saved_api_keys"), two);
    // A snapshot of the store, one entry per token, to compare with after the unchanged list is
    // saved again.
    auto stored = store_->entries();
    EXPECT_EQ(stored.size(), 2u);

    cfg->set("saved_api_keys", cfg->get("saved_api_keys"));  // unchanged list: same entries
    EXPECT_EQ(store_->entries(), stored);

    // The explicit array() makes a one-element list; the entry of the removed key must then leave
    // the store too.
    json one = json::array({two[1]});
    cfg->set("saved_api_keys", one);
    EXPECT_EQ(cfg->get("saved_api_keys"), one);
    // ASSERT, because the next line dereferences the first entry.
    ASSERT_EQ(store_->entries().size(), 1u);
    EXPECT_EQ(store_->entries().begin()->second, "tok-2");
    EXPECT_EQ(open()->get("saved_api_keys"), one);
}

TEST_F(ConfigManagerTest, SignOutRemovesTheStoredTokenForGood) {
    {
        auto cfg = open();
        cfg->set_api_token("tok-live");
        cfg->set_api_token(std::nullopt);
        EXPECT_FALSE(store_->value("api_token"));
    }
    // A token left in the store by an earlier failure does not sign a signed-out user in.
    store_->write("api_token", "tok-stale");
    // File and store now disagree: the file records a sign-out, the store holds a token. The file
    // wins, and opening also deletes the stale entry.
    auto cfg = open();
    EXPECT_FALSE(cfg->get_api_token());
    EXPECT_FALSE(store_->value("api_token"));
}

TEST_F(ConfigManagerTest, SignOutWithoutAStoreStaysInForceThroughASessionOnlySignIn) {
    // The keyring stops answering mid-session: the sign-out cannot remove the stored token, and the
    // next sign-in is kept for the session only. The next start must not sign in with the token
    // the user signed out of.
    {
        auto cfg = open();
        cfg->set_api_token("tok-signed-out");
        // Switched off between sign-in and sign-out, so the token is already stored and cannot be
        // removed.
        store_->set_available(false);
        cfg->set_api_token(std::nullopt);
        cfg->set_api_token("tok-session-only");
        EXPECT_EQ(cfg->get_api_token(), "tok-session-only");
    }
    EXPECT_EQ(raw().find("tok-session-only"), std::string::npos);
    store_->set_available(true);
    // The precondition of the test: had the old token gone already, the checks below would prove
    // nothing.
    ASSERT_EQ(store_->value("api_token"), "tok-signed-out");  // left behind by the failed removal
    auto cfg = open();
    // The session-only sign-in must not have erased the recorded sign-out from the file. With the
    // store back, the removal that failed earlier is made up for.
    EXPECT_FALSE(cfg->get_api_token());
    EXPECT_FALSE(store_->value("api_token"));
}

class UndecodablePassword : public ConfigManagerTest, public ::testing::WithParamInterface<json> {};

// A password that cannot be decoded reads as null and must not be moved into the store, where it
// would pass for a real one later.
TEST_P(UndecodablePassword, CountsAsNoPassword) {
    json content = {{"mt5_login", 1}, {"mt5_server", "X-Demo"}, {"mt5_pwd_temp", GetParam()}};
    write_raw(content.dump());
    auto cfg = open();
    EXPECT_TRUE(cfg->get_mt5_credentials().at("password").is_null());
    EXPECT_FALSE(store_->value("mt5_password"));
}

// Each value fails at a different step: text that is not Base64, Base64 whose bytes are not UTF-8,
// a number instead of a string, and null.
INSTANTIATE_TEST_SUITE_P(Values, UndecodablePassword,
                         ::testing::Values(json("not base64 at all!"), json("//79"),  // bytes ff fe fd
                                           json(12345), json(nullptr)));

TEST_F(ConfigManagerTest, FailedSaveReturnsAndKeepsTheValueForTheSession) {
    // The parent of the settings path is a regular file, so neither the folder nor the settings
    // file can be created.
    std::ofstream(dir_ / "blocker") << "a file where a folder would be";
    ConfigManager cfg((dir_ / "blocker" / "config.json").string(), store_);
    test::LogCapture logs;
    // Must return normally: the failure goes to the log and the new value stays readable in
    // memory.
    cfg.set("display_currency", "PHP");
    EXPECT_EQ(cfg.get("display_currency"), "PHP");
    EXPECT_TRUE(logs.contains("Failed to save settings"));
}

TEST_F(ConfigManagerTest, ReportsReachTheSinkOnceWaitingForItAndAgainAfterARecovery) {
    write_raw("{broken");
    auto cfg = open();  // the warning comes before any sink exists
    std::vector<std::pair<std::string, std::string>> told;
    cfg->set_report_sink(
        [&](const std::string& m, const std::string& level) { told.emplace_back(m, level); });
    // Setting the sink delivers the waiting warning at once, without a further change of settings.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, "WARNING");
    EXPECT_NE(told[0].first.find("is not a valid JSON object"), std::string::npos);
    // The first change moves the damaged file aside, which is the second report.
    cfg->set("a", 1);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].second, "WARNING");
    // rfind with position 0 tests for a prefix; what follows ".corrupt-" is left open.
    EXPECT_EQ(told[1].first.rfind("Damaged settings file kept as " + file().string() + ".corrupt-", 0), 0u)
        << told[1].first;

    told.clear();
    fs::path blocker = dir_ / "blocker";
    std::ofstream(blocker) << "a file where a folder would be";
    ConfigManager failing((blocker / "config.json").string(), store_);
    failing.set_report_sink(
        [&](const std::string& m, const std::string& level) { told.emplace_back(m, level); });
    for (int i = 0; i < 3; ++i) failing.set("display_currency", "PHP");
    ASSERT_EQ(told.size(), 1u) << "a failing save is told once, not at every change";
    EXPECT_EQ(told[0].second, "ERROR");
    EXPECT_EQ(told[0].first.rfind("Failed to save settings: ", 0), 0u);
    // With a real folder in place the next save succeeds. It reports nothing itself but ends the
    // run of failures, so the next one counts as new.
    fs::remove(blocker);
    fs::create_directory(blocker);
    failing.set("display_currency", "USD");
    EXPECT_EQ(told.size(), 1u);
    fs::remove_all(blocker);
    std::ofstream(blocker) << "blocked again";
    failing.set("display_currency", "PHP");
    EXPECT_EQ(told.size(), 2u) << "a new failure after a good save is told again";
    // Clearing the sink is allowed; the change after it must work with no sink to call.
    failing.set_report_sink(nullptr);
    failing.set("display_currency", "USD");
    EXPECT_EQ(told.size(), 2u);
}

TEST_F(ConfigManagerTest, ReadersOnOtherThreadsSeeWholeValues) {
    auto cfg = open();
    // Each value repeats a single letter, so a read that mixed two writes would equal neither
    // string.
    const std::string a(64, 'a'), b(64, 'b');
    const std::string url_a = "https://a.example", url_b = "https://b.example";
    // Both settings get a value before the reader starts; otherwise it could see no token or the
    // default address and count that as bad.
    cfg->set_api_token(a);
    cfg->set("api_url", url_a);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            auto t = cfg->get_api_token();
            auto u = cfg->get_api_url();
            // Token and address are judged separately: a new token next to the old address is
            // allowed, since they are set by two calls.
            if (!t || (*t != a && *t != b) || (u != url_a && u != url_b)) ++bad;
        }
    });
    // Even rounds write the b values and odd ones the a values, so each round changes both
    // settings.
    for (int i = 0; i < 200; ++i) {
        cfg->set_api_token(i % 2 ? a : b);
        cfg->set("api_url", i % 2 ? url_a : url_b);
    }
    // Has to precede join(), as the reader loops until it sees the flag. After the join the count
    // is final.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}
