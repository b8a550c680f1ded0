// The desktop keyring through QtKeychain. The tests against a real keyring need a private D-Bus
// session with an unlocked keyring and run only with MVX_TEST_KEYRING=1 (scripts/test.sh sets it up).

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <cstdlib>
#include <fstream>
#include <random>

#include "app/config_manager.h"
#include "app/keychain_credential_store.h"
#include "common/files.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;
using Status = CredentialStore::Status;

namespace {

// Only the exact value 1 turns the real-keyring tests on; unset, empty or any other text skips
// them.
bool keyring_enabled() {
    const char* v = std::getenv("MVX_TEST_KEYRING");
    return v && std::string(v) == "1";
}

// A service name of its own per test, so runs never see each other's entries.
std::string unique_service() {
    std::random_device rd;
    return "MarovintexTest-" + std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

TEST(KeychainStore, WritesReadsAndRemovesInTheRealKeyring) {
    if (!keyring_enabled()) GTEST_SKIP() << "set MVX_TEST_KEYRING=1 inside a D-Bus session with a keyring";
    KeychainCredentialStore store(unique_service());
    EXPECT_EQ(store.read("api_token").status, Status::NotFound);
    // The two non-ASCII characters take two and three bytes in UTF-8, so the round trip shows that
    // the store keeps the bytes whole.
    ASSERT_EQ(store.write("api_token", "tok \u00e4\u20ac").status, Status::Ok);
    auto r = store.read("api_token");
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.value, "tok \u00e4\u20ac");
    ASSERT_EQ(store.write("api_token", "tok-2").status, Status::Ok);
    EXPECT_EQ(store.read("api_token").value, "tok-2");
    EXPECT_EQ(store.remove("api_token").status, Status::Ok);
    EXPECT_EQ(store.read("api_token").status, Status::NotFound);
    // Removing an entry that is already gone still answers Ok, so a caller can remove without
    // reading first.
    EXPECT_EQ(store.remove("api_token").status, Status::Ok);
}

TEST(KeychainStore, OlderPlainFileMovesIntoTheRealKeyring) {
    if (!keyring_enabled()) GTEST_SKIP() << "set MVX_TEST_KEYRING=1 inside a D-Bus session with a keyring";
    test::TempDir dir;
    auto file = dir / "marovintex_config.json";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ConfigManager opens it. The token stands in it twice, as api_token and inside
    // saved_api_keys, and both copies have to leave.
    std::ofstream(file) << R"({"api_token": "tok-old", "mt5_login": 42, "mt5_server": "S-Demo",
                               "mt5_pwd_temp": "c2VjcmV0",
                               "saved_api_keys": [{"token": "tok-old", "name": "Old", "email": ""}]})";
    auto store = std::make_shared<KeychainCredentialStore>(unique_service());
    {
        ConfigManager cfg(file.string(), store);
        EXPECT_TRUE(cfg.secrets_persistent());
        EXPECT_EQ(cfg.get_api_token(), "tok-old");
    }
    std::string text = read_file(file).value();
    EXPECT_EQ(text.find("tok-old"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);

    // The file no longer holds the secrets, so this second manager can only have them from the
    // shared store.
    ConfigManager again(file.string(), store);
    EXPECT_EQ(again.get_api_token(), "tok-old");
    EXPECT_EQ(again.get_mt5_credentials().at("password"), "secret");
    EXPECT_EQ(again.get("saved_api_keys").at(0).at("token"), "tok-old");

    again.set_api_token(std::nullopt);
    again.set("saved_api_keys", json::array());
    EXPECT_EQ(store->read("api_token").status, Status::NotFound);
    // Takes the password entry out by hand so that it does not stay behind in the real keyring.
    store->remove("mt5_password");
}

// Run in a child process (below) whose environment has no D-Bus session at all.
TEST(KeychainStoreNoBus, AnswersUnavailableAndTheSettingsKeepSecretsInMemory) {
    if (!std::getenv("MVX_TEST_NO_BUS_CHILD")) GTEST_SKIP() << "runs as a child of KeychainWithoutBus";
    auto store = std::make_shared<KeychainCredentialStore>(unique_service());
    auto r = store->read("api_token");
    EXPECT_EQ(r.status, Status::Unavailable);
    EXPECT_FALSE(r.error.empty());

    test::TempDir dir;
    auto file = dir / "c.json";
    ConfigManager cfg(file.string(), store);
    cfg.set_api_token("tok-memory-only");
    EXPECT_EQ(cfg.get_api_token(), "tok-memory-only");
    EXPECT_FALSE(cfg.secrets_persistent());
    // value() needs the file to exist: the settings are still written, just without the token.
    EXPECT_EQ(read_file(file).value().find("tok-memory-only"), std::string::npos);
}

class KeychainWithoutBus : public ::testing::TestWithParam<const char*> {};

// The child runs with no usable session bus: a dead bus address, or none at all.
TEST_P(KeychainWithoutBus, AnswersAtOnceAndKeepsSecretsInMemory) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Looks at the parameter's first character: an address is set, an empty parameter takes the
    // variable out altogether.
    if (*GetParam())
        env.insert("DBUS_SESSION_BUS_ADDRESS", GetParam());
    else
        env.remove("DBUS_SESSION_BUS_ADDRESS");
    // Without a session address libdbus can start a bus through the X11 display, so the display
    // goes too; Qt then needs the offscreen platform to run.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("MVX_TEST_NO_BUS_CHILD", "1");
    env.remove("MVX_TEST_KEYRING");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test program again for one test, because the environment has to be in place
    // before the process opens its bus. The filter must match that test's name exactly.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=KeychainStoreNoBus.AnswersUnavailableAndTheSettingsKeepSecretsInMemory"});
    ASSERT_TRUE(child.waitForStarted());
    // A generous bound only so that a hang fails instead of blocking the suite.
    ASSERT_TRUE(child.waitForFinished(120000)) << "a keyring job without D-Bus must not hang";
    QByteArray out = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // A skipped test or a filter that matches nothing can also exit with 0, so the passed count
    // shows that the child test really ran.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    EXPECT_FALSE(out.contains("tok-memory-only"));
}

INSTANTIATE_TEST_SUITE_P(Environments, KeychainWithoutBus,
                         ::testing::Values("unix:path=/nonexistent/mvx-no-bus", ""));
