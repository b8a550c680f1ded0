// The settings page on the real settings store (a file in a temporary folder), a service client, an
// equity guard in a temporary folder and the fake loss filter module.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "app/config_manager.h"
#include "app/screens/settings_page.h"
#include "app/styles.h"
#include "common/files.h"
#include "common/money.h"
#include "engine/quellmark_loader.h"
#include "journal/equity_guard_manager.h"
#include "service/api_client.h"
#include "shell/global_trailing_stop.h"
#include "support/memory_credential_store.h"
#include "support/scripted_prompts.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Builds a real settings page over files in temporary folders, drives its controls as a user
// would, then checks the widgets, the stored settings and the files on disk. The settings store
// opens on first use, so a test can seed values before the page reads them. The page works on the
// fixture's own client, store and guard, so a test that reopens the store has to destroy the page
// first.
class SettingsPageTest : public ::testing::Test {
protected:
    SettingsPageTest() {
        // The fake module is copied under the file name the loader looks for. The check below is
        // an EXPECT because ASSERT returns from the function, which does not compile in a
        // constructor.
        fs::copy_file(FAKE_QUELLMARK_FILTER, module_dir / engine::quellmark_filter_file_name());
        filter = engine::QuellmarkLibrary::load({module_dir.path()});
        EXPECT_TRUE(filter->available()) << filter->error();
    }

    // Reads the same settings file with the same credential store each time. Calling it after
    // config.reset() therefore stands for a program restart.
    void open_store() {
        config = std::make_unique<ConfigManager>((dir / "marovintex_config.json").string(), store);
    }
    std::unique_ptr<SettingsPage> make_page() { return make_page_with(filter.get()); }
    // Opens the store only if the test has not done so. Replacing an open store here would pull it
    // from under a page that still uses it. The module may be null, which stands for no filter
    // library at all.
    std::unique_ptr<SettingsPage> make_page_with(const engine::QuellmarkLibrary* module) {
        if (!config) open_store();
        return std::make_unique<SettingsPage>(
            SettingsPageServices{client, *config, guard, module, sidecar()});
    }
    // The "config" folder does not exist at the start, so the first mirrored change has to create
    // it.
    fs::path sidecar() const { return dir / "config" / "global_trailing_stop.json"; }
    // A state file as the equity monitor outside the program writes it.
    void write_guard_state(const std::string& text) { std::ofstream(guard.state_file()) << text; }
    // Looks for the colour anywhere in the style sheet, so it does not tell which property uses
    // it.
    static bool styled(QWidget* w, const char* color) { return w->styleSheet().contains(color); }

    // Members are destroyed in reverse order, so the folders stay until the store, the guard and
    // the loaded module that use files in them are gone.
    test::TempDir dir;
    test::TempDir module_dir;
    test::TempDir guard_dir;
    // Keeps lookups through HOME inside the temporary folder instead of the home of whoever runs
    // the tests.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
    std::unique_ptr<ConfigManager> config;
    // A loopback address: no test here expects a reply from the service.
    service::MarovintexAPIClient client{"http://127.0.0.1:9"};
    journal::EquityGuardManager guard{guard_dir.path()};
    std::shared_ptr<engine::QuellmarkLibrary> filter;
    std::shared_ptr<ScriptedPrompts> prompts = std::make_shared<ScriptedPrompts>();
    // Declared after prompts because it is built from it. Dialogs are then answered and recorded
    // by the script instead of waiting for a user.
    ScopedPrompts prompts_scope{prompts};
};

}  // namespace

TEST_F(SettingsPageTest, FreshStoreShowsTheDefaultsAndWritesNothing) {
    auto page = make_page();
    EXPECT_EQ(page->currency_combo()->currentText(), "USD ($)");
    EXPECT_TRUE(page->trailing_enabled_box()->isChecked());
    EXPECT_DOUBLE_EQ(page->trailing_trigger_box()->value(), 10.0);
    EXPECT_DOUBLE_EQ(page->trailing_distance_box()->value(), 3.0);
    EXPECT_DOUBLE_EQ(page->trailing_min_lock_box()->value(), 5.0);
    EXPECT_EQ(page->trailing_status_label()->text(), "WAITING");
    EXPECT_TRUE(page->filter_enabled_box()->isChecked());
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(page->filter_box(i)->isChecked() && page->filter_box(i)->isEnabled());
    // The page is never shown in this test, so isVisible() would be false for every child.
    // isHidden() tells whether the label itself was hidden.
    EXPECT_TRUE(page->filter_unavailable_label()->isHidden());
    // Building the controls from the store stores nothing and mirrors nothing.
    EXPECT_FALSE(fs::exists(dir / "marovintex_config.json"));
    EXPECT_FALSE(fs::exists(sidecar()));
}

// Every control's change reaches the settings file and comes back in a fresh store and page.
TEST_F(SettingsPageTest, EverySettingRoundTripsThroughTheStore) {
    {
        auto page = make_page();
        page->currency_combo()->setCurrentIndex(1);
        page->trailing_trigger_box()->setValue(25.0);
        page->trailing_distance_box()->setValue(4.5);
        page->trailing_min_lock_box()->setValue(0.0);
        // These boxes start checked, so a click turns them off. They must be clicked before the
        // master switch goes off, because click() does nothing on a disabled button.
        page->filter_box(1)->click();
        page->filter_box(3)->click();
        page->filter_enabled_box()->click();
        page->trailing_enabled_box()->click();
    }
    // The page is already gone with its scope, so the store can be closed. What the new store
    // returns can then only come from disk.
    config.reset();
    open_store();
    EXPECT_EQ(config->get("display_currency"), "PHP");
    EXPECT_EQ(config->get("global_trailing_enabled"), false);
    EXPECT_EQ(config->get("global_trailing_trigger"), 25.0);
    EXPECT_EQ(config->get("quellmark_enabled"), false);
    EXPECT_EQ(config->get("quellmark_volatility"), false);
    // A key that was never set reads as null, which is what json() compares equal to.
    EXPECT_EQ(config->get("quellmark_trend"), json());  // untouched boxes store nothing

    auto page = make_page();
    EXPECT_EQ(page->currency_combo()->currentText(), "PHP (\u20B1)");
    EXPECT_FALSE(page->trailing_enabled_box()->isChecked());
    EXPECT_DOUBLE_EQ(page->trailing_trigger_box()->value(), 25.0);
    EXPECT_DOUBLE_EQ(page->trailing_distance_box()->value(), 4.5);
    EXPECT_DOUBLE_EQ(page->trailing_min_lock_box()->value(), 0.0);
    EXPECT_FALSE(page->filter_enabled_box()->isChecked());
    const bool expected[4] = {true, false, true, false};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(page->filter_box(i)->isChecked(), expected[i]) << i;
        EXPECT_FALSE(page->filter_box(i)->isEnabled()) << i;  // the master switch is off
    }
    // The stored currency code goes straight into money formatting: 12.3 in PHP gives the currency
    // sign, then the plus sign, then two decimals.
    EXPECT_EQ(format_money(12.3, config->get("display_currency").get<std::string>(), true), "\u20B1+12.30");
    page->currency_combo()->setCurrentIndex(0);
    EXPECT_EQ(config->get("display_currency"), "USD");
}

TEST_F(SettingsPageTest, TrailingStopSwitchGatesItsAmountsAndMirrorsToTheFile) {
    open_store();
    // Set before the page is built, so the page has to start in the disabled state rather than
    // change to it.
    config->set("global_trailing_enabled", false);
    auto page = make_page();
    EXPECT_FALSE(page->trailing_enabled_box()->isChecked());
    EXPECT_EQ(page->trailing_status_label()->text(), "DISABLED");
    EXPECT_TRUE(styled(page->trailing_status_label(), COLORS.red_500));
    for (auto* box :
         {page->trailing_trigger_box(), page->trailing_distance_box(), page->trailing_min_lock_box()})
        EXPECT_FALSE(box->isEnabled());
    // Building a page with the trail switched off writes no mirror either; only a change in the
    // page does.
    EXPECT_FALSE(fs::exists(sidecar()));

    // One click has three effects: the status changes, the amounts unlock and the file appears
    // with the amounts still at their defaults.
    page->trailing_enabled_box()->click();
    EXPECT_EQ(page->trailing_status_label()->text(), "WAITING");
    for (auto* box :
         {page->trailing_trigger_box(), page->trailing_distance_box(), page->trailing_min_lock_box()})
        EXPECT_TRUE(box->isEnabled());
    // The file is for outside programs: exactly these four keys, two-space indent, no secret.
    EXPECT_EQ(read_file(sidecar()).value_or(""),
              "{\n"
              "  \"GLOBAL_TRAILING_ENABLED\": true,\n"
              "  \"GLOBAL_TRAILING_TRIGGER_USD\": 10.0,\n"
              "  \"GLOBAL_TRAILING_DISTANCE_USD\": 3.0,\n"
              "  \"GLOBAL_TRAILING_MIN_LOCK_USD\": 5.0\n"
              "}");
    page->trailing_distance_box()->setValue(7.5);
    // A missing file becomes the text "null", which parses, so the test fails on the comparison
    // below instead of on a parse exception.
    auto mirrored = json::parse(read_file(sidecar()).value_or("null"));
    EXPECT_EQ(mirrored["GLOBAL_TRAILING_DISTANCE_USD"], 7.5);
    EXPECT_EQ(mirrored.size(), 4u);
}

// A change in the page is what the trail reads at its next poll: an active trail closes on the new
// distance without a restart.
TEST_F(SettingsPageTest, TrailingAmountsApplyAtTheNextPoll) {
    auto page = make_page();
    // An active trail with a peak of 12. With the default distance of 3 it closes at 12 - 3 = 9,
    // so a profit of 10 stays open.
    shell::TrailingState state{true, 12.0};
    EXPECT_FALSE(decide_trailing(state, shell::TrailingSettings::read(*config), 10.0, 1).close_all);
    page->trailing_distance_box()->setValue(2.0);
    page->trailing_min_lock_box()->setValue(9.5);
    // A trigger above both the peak and the profit must not stop a trail that is already active.
    page->trailing_trigger_box()->setValue(40.0);
    const shell::TrailingSettings next = shell::TrailingSettings::read(*config);
    EXPECT_DOUBLE_EQ(next.distance, 2.0);
    EXPECT_DOUBLE_EQ(next.min_lock, 9.5);
    EXPECT_DOUBLE_EQ(next.trigger, 40.0);
    // With distance 2 the close level is 12 - 2 = 10, which the profit of 10 has reached. That is
    // above the minimum lock of 9.5, so the distance closes the trail and by_min_lock stays false.
    shell::TrailingDecision d = decide_trailing(state, next, 10.0, 1);
    EXPECT_TRUE(d.close_all);
    EXPECT_FALSE(d.by_min_lock);
    page->trailing_enabled_box()->click();
    EXPECT_FALSE(shell::TrailingSettings::read(*config).enabled);
}

// Typing a number digit by digit stores nothing until the user confirms it: a poll between the
// keystrokes of "25" must never see a trigger of 2.
TEST_F(SettingsPageTest, TypedAmountIsStoredOnlyWhenConfirmed) {
    auto page = make_page();
    QDoubleSpinBox* trigger = page->trailing_trigger_box();
    // Selecting the shown amount makes the typed digits replace it instead of being added to it.
    trigger->selectAll();
    QTest::keyClicks(trigger, "25");
    // Still null rather than 10 or 25: neither the default nor the unfinished text has been
    // stored.
    EXPECT_EQ(config->get("global_trailing_trigger"), json());
    EXPECT_FALSE(fs::exists(sidecar()));
    // Return confirms the text, and both the store and the mirrored file get the value at that
    // moment.
    QTest::keyClick(trigger, Qt::Key_Return);
    EXPECT_EQ(config->get("global_trailing_trigger"), 25.0);
    EXPECT_EQ(json::parse(read_file(sidecar()).value_or("null"))["GLOBAL_TRAILING_TRIGGER_USD"], 25.0);
}

TEST_F(SettingsPageTest, StoredAmountOutsideTheRangeIsShownClampedAndKeptUntilChanged) {
    open_store();
    config->set("global_trailing_trigger", 2000.0);
    config->set("global_trailing_min_lock", -3.0);
    auto page = make_page();
    // The boxes run from 0 to 1000, so 2000 shows as 1000 and -3 as 0. Clamping while the page is
    // built must not count as a change, or opening the page would overwrite the stored 2000.
    EXPECT_DOUBLE_EQ(page->trailing_trigger_box()->value(), 1000.0);
    EXPECT_DOUBLE_EQ(page->trailing_min_lock_box()->value(), 0.0);
    EXPECT_EQ(config->get("global_trailing_trigger"), 2000.0);
    // Differs from the 1000 on show, because a spin box reports no change when it is set to the
    // value it already has.
    page->trailing_trigger_box()->setValue(999.0);
    EXPECT_EQ(config->get("global_trailing_trigger"), 999.0);
}

// A hand-edited settings file: values of another type show the defaults and are left as they are.
TEST_F(SettingsPageTest, StoredValuesOfAnotherTypeShowTheDefaultsAndAreKept) {
    open_store();
    // Covers a wrong type for each kind of control. The 0 for a switch matters: read loosely it
    // would mean off, but only a real boolean counts, so the box stays checked.
    const json garbage{{"display_currency", 7},
                       {"global_trailing_enabled", "no"},
                       {"global_trailing_trigger", "lots"},
                       {"global_trailing_distance", nullptr},
                       {"quellmark_enabled", json::array()},
                       {"quellmark_hour", 0}};
    for (const auto& [key, value] : garbage.items()) config->set(key, value);
    auto page = make_page();
    EXPECT_EQ(page->currency_combo()->currentIndex(), 0);
    EXPECT_TRUE(page->trailing_enabled_box()->isChecked());
    EXPECT_DOUBLE_EQ(page->trailing_trigger_box()->value(), 10.0);
    EXPECT_DOUBLE_EQ(page->trailing_distance_box()->value(), 3.0);
    EXPECT_TRUE(page->filter_enabled_box()->isChecked());
    EXPECT_TRUE(page->filter_box(3)->isChecked());
    for (const auto& [key, value] : garbage.items()) EXPECT_EQ(config->get(key), value) << key;
    EXPECT_FALSE(fs::exists(sidecar()));
    // The file mirrors what the trailing stop reads: the defaults in place of the garbage.
    page->trailing_min_lock_box()->setValue(1.5);
    EXPECT_EQ(read_file(sidecar()).value_or(""),
              "{\n"
              "  \"GLOBAL_TRAILING_ENABLED\": true,\n"
              "  \"GLOBAL_TRAILING_TRIGGER_USD\": 10.0,\n"
              "  \"GLOBAL_TRAILING_DISTANCE_USD\": 3.0,\n"
              "  \"GLOBAL_TRAILING_MIN_LOCK_USD\": 1.5\n"
              "}");
}

TEST_F(SettingsPageTest, SidecarWriteFailureKeepsTheStoredSetting) {
    // A plain file with the folder's name makes creating the folder fail whatever rights the test
    // runs with, which a permission change would not do for an administrator.
    std::ofstream(dir / "config") << "a file where the folder should be";
    auto page = make_page();
    // Capturing starts after the page is built, so the output holds only what the change prints.
    testing::internal::CaptureStdout();
    page->trailing_distance_box()->setValue(6.0);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the prefix depends on the platform.
    EXPECT_EQ(out.rfind("Error syncing GTS config: ", 0), 0u) << out;
    // The setting is kept although the mirror failed, so the trailing stop still gets the new
    // distance.
    EXPECT_EQ(config->get("global_trailing_distance"), 6.0);
}

TEST(TrailingStopSidecarPath, IsInTheConfigFolderBesideTheProgramFolder) {
    // Three spellings of one folder. For "/opt/mvx/bin/" the parent path is "/opt/mvx/bin", so
    // without normalising, the file would land inside bin. Path comparison is by text, so the "."
    // has to be gone from the result as well.
    for (const char* program : {"/opt/mvx/bin", "/opt/mvx/bin/", "/opt/mvx/./bin"}) {
        test::ScopedEnv env("MAROVINTEX_PROGRAM_DIR", std::string(program));
        EXPECT_EQ(trailing_stop_sidecar_path(), fs::path("/opt/mvx/config/global_trailing_stop.json"))
            << program;
    }
}

TEST_F(SettingsPageTest, FilterSwitchesFollowTheMasterSwitchAndKeepTheirStates) {
    open_store();
    config->set("quellmark_enabled", false);
    config->set("quellmark_adx", false);
    auto page = make_page();
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(page->filter_box(i)->isEnabled());
        // Box 2 is the one for quellmark_adx, stored as off. A disabled box still shows its stored
        // state.
        EXPECT_EQ(page->filter_box(i)->isChecked(), i != 2);
    }
    page->filter_enabled_box()->click();
    EXPECT_EQ(config->get("quellmark_enabled"), true);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(page->filter_box(i)->isEnabled());
    // The master switch is on again, so the click reaches the box and turns it from off to on.
    page->filter_box(2)->click();
    EXPECT_EQ(config->get("quellmark_adx"), true);
}

TEST_F(SettingsPageTest, FilterSwitchesAreDisabledWithTheReasonWithoutTheModule) {
    test::TempDir empty;
    // Declared outside the loop because the pages hold only a plain pointer to it.
    auto missing = engine::QuellmarkLibrary::load({empty.path()});
    ASSERT_FALSE(missing->available());
    // The two ways to have no module: a library object that found no file, and no library object.
    const engine::QuellmarkLibrary* absent[] = {missing.get(), nullptr};
    for (const engine::QuellmarkLibrary* module : absent) {
        auto page = make_page_with(module);
        EXPECT_FALSE(page->filter_enabled_box()->isEnabled());
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(page->filter_box(i)->isEnabled());
            EXPECT_TRUE(page->filter_box(i)->isChecked());  // still the stored state
        }
        QLabel* why = page->filter_unavailable_label();
        EXPECT_FALSE(why->isHidden());
        EXPECT_FALSE(why->wordWrap());
        EXPECT_TRUE(why->text().startsWith("Quellmark module not available")) << why->text().toStdString();
        // Only the failed library is expected to name the file it looked for; with a null module
        // just the common opening of the text is checked.
        if (module) {
            EXPECT_TRUE(why->text().contains(QString::fromStdString(engine::quellmark_filter_file_name())));
        }
    }
}

TEST_F(SettingsPageTest, SignInStateAndDisconnect) {
    open_store();
    // A stored name and e-mail alone do not make a signed-in user. The page goes by the client's
    // token, so the row stays hidden here.
    config->set("user_name", "Ana Reyes");
    config->set("user_email", "ana@example.com");
    auto page = make_page();
    EXPECT_TRUE(page->user_row()->isHidden());
    EXPECT_TRUE(page->disconnect_button()->isHidden());
    EXPECT_FALSE(page->guide_box()->isHidden());
    EXPECT_EQ(page->login_status_label()->text(), "");
    // Picks the second label in the guide box, so adding or reordering labels there changes what
    // this reads.
    const QString guide = page->guide_box()->findChildren<QLabel*>()[1]->text();
    EXPECT_TRUE(guide.contains("Enter your API key from marovintex.com")) << guide.toStdString();

    ASSERT_TRUE(client.set_token("tok-1"));
    // Setting the token on the client does not update the page by itself; this call does.
    page->update_login_state();
    EXPECT_FALSE(page->user_row()->isHidden());
    EXPECT_EQ(page->user_name_label()->text(), "Ana Reyes");
    EXPECT_EQ(page->user_email_label()->text(), "ana@example.com");
    EXPECT_EQ(page->login_status_label()->text(), "Connected");
    EXPECT_TRUE(styled(page->login_status_label(), COLORS.green_500));
    EXPECT_TRUE(page->guide_box()->isHidden());

    // A user without a stored name is "User".
    config->set("user_name", nullptr);
    page->update_login_state();
    EXPECT_EQ(page->user_name_label()->text(), "User");

    // Disconnect signs out on the page itself and shows it at once.
    config->set_api_token("tok-1");
    config->set("user_name", "Ana Reyes");
    int signed_out = 0;
    QObject::connect(page.get(), &SettingsPage::signed_out, [&] { ++signed_out; });
    page->disconnect_button()->click();
    EXPECT_EQ(signed_out, 1);
    EXPECT_FALSE(client.is_authenticated());
    EXPECT_EQ(config->get_api_token(), std::nullopt);
    EXPECT_TRUE(store->entries().empty());
    EXPECT_TRUE(page->user_row()->isHidden());
    EXPECT_TRUE(page->disconnect_button()->isHidden());
    EXPECT_FALSE(page->guide_box()->isHidden());
    EXPECT_EQ(page->login_status_label()->text(), "");
    EXPECT_TRUE(styled(page->login_status_label(), COLORS.text_secondary));
    // Disconnect asks for no confirmation.
    EXPECT_TRUE(prompts->shown().empty());

    // The file keeps the sign-out: no token, the user's name and e-mail null.
    page.reset();
    config.reset();
    open_store();
    EXPECT_EQ(config->get_api_token(), std::nullopt);
    // The fallback is returned only for an absent key. Getting null in spite of "User" shows that
    // the file holds the key with an explicit null.
    EXPECT_EQ(config->get("user_name", "User"), json());
    EXPECT_EQ(config->get("user_email", ""), json());
    EXPECT_EQ(config->get("api_token", "x"), json());
}

TEST_F(SettingsPageTest, GuardLockedByTheOutsideMonitorIsShownAndReset) {
    write_guard_state(R"({"is_trading_locked": true, "lock_reason": "Daily drawdown 5.2% >= 5.0%",
        "current_daily_drawdown": 5.2, "current_total_drawdown": 6.04, "max_daily_drawdown": 5.0,
        "max_total_drawdown": 10.0, "total_sl_hits": 4})");
    auto page = make_page();
    EXPECT_EQ(page->guard_status_label()->text(), "LOCKED");
    EXPECT_TRUE(styled(page->guard_status_label(), COLORS.red_500));
    EXPECT_FALSE(page->guard_reason_label()->isHidden());
    EXPECT_EQ(page->guard_reason_label()->text(), "Daily drawdown 5.2% >= 5.0%");
    // Both figures are rounded to one decimal, so 6.04 shows as 6.0.
    EXPECT_EQ(page->guard_drawdown_label()->text(), "Daily: 5.2% | Total: 6.0%");
    // Red comes from the daily figure, 5.2 against a limit of 5.0; the total of 6.04 is well under
    // its 10.0.
    EXPECT_TRUE(styled(page->guard_drawdown_label(), COLORS.red_500));

    // No keeps the lock.
    prompts->set_next_answer(Prompts::Answer::No);
    page->guard_reset_button()->click();
    EXPECT_TRUE(guard.is_trading_locked().locked);
    ASSERT_EQ(prompts->shown().size(), 1u);
    EXPECT_EQ(prompts->shown()[0].title, "Reset Equity Guard");
    EXPECT_EQ(
        prompts->shown()[0].text,
        "This will:\n- Unlock trading (if locked)\n- Reset all drawdown tracking\n- Clear all statistics\n\n"
        "Are you sure you want to reset?");

    prompts->set_next_answer(Prompts::Answer::Yes);
    page->guard_reset_button()->click();
    EXPECT_FALSE(guard.is_trading_locked().locked);
    // The question answered No, the question answered Yes and the final message make three, so the
    // message is at index 2.
    ASSERT_EQ(prompts->shown().size(), 3u);
    EXPECT_EQ(prompts->shown()[2].kind, Prompts::Kind::Information);
    EXPECT_EQ(prompts->shown()[2].title, "Reset Complete");
    EXPECT_EQ(prompts->shown()[2].text, "Equity Guard has been reset.\nTrading is now unlocked.");
    EXPECT_EQ(page->guard_status_label()->text(), "ACTIVE");
    EXPECT_TRUE(page->guard_reason_label()->isHidden());
    EXPECT_EQ(page->guard_drawdown_label()->text(), "Daily: 0.0% | Total: 0.0%");
}

// The monitor sets the lock while the page is built and hidden: the page shows it when it is shown.
TEST_F(SettingsPageTest, GuardLockSetAfterTheBuildShowsWhenThePageIsShown) {
    auto page = make_page();
    // Without a state file the guard counts as active.
    EXPECT_EQ(page->guard_status_label()->text(), "ACTIVE");
    write_guard_state(R"({"is_trading_locked": true, "lock_reason": "Total drawdown 10.4% >= 10.0%",
        "current_daily_drawdown": 1.0, "current_total_drawdown": 10.4})");
    EXPECT_EQ(page->guard_status_label()->text(), "ACTIVE");
    // Showing the page rereads the guard state at once, so the checks below need no event loop.
    page->show();
    EXPECT_EQ(page->guard_status_label()->text(), "LOCKED");
    EXPECT_EQ(page->guard_reason_label()->text(), "Total drawdown 10.4% >= 10.0%");
    EXPECT_EQ(page->guard_drawdown_label()->text(), "Daily: 1.0% | Total: 10.4%");
}

TEST_F(SettingsPageTest, EquityMonitorSwitchIsASetting) {
    {
        auto page = make_page();
        EXPECT_TRUE(page->equity_monitor_box()->isChecked());
        page->equity_monitor_box()->click();
    }
    EXPECT_EQ(config->get("equity_monitor_enabled"), false);
    // A second page on the same open store, so this checks that a new page starts from the stored
    // value.
    EXPECT_FALSE(make_page()->equity_monitor_box()->isChecked());
}

// The limits live in the state file: shown from it, written back into it with the keys it holds.
TEST_F(SettingsPageTest, DrawdownLimitsComeFromTheStateFileAndGoBackToIt) {
    write_guard_state(R"({"max_daily_drawdown": 4.0, "max_total_drawdown": 8.0,
        "current_daily_drawdown": 2.5, "outside_monitor_note": "kept"})");
    auto page = make_page();
    EXPECT_DOUBLE_EQ(page->max_daily_drawdown_box()->value(), 4.0);
    EXPECT_DOUBLE_EQ(page->max_total_drawdown_box()->value(), 8.0);
    // 2.5 of 4.0 is 62.5 percent, below the 70 percent where the colour turns yellow.
    EXPECT_TRUE(styled(page->guard_drawdown_label(), COLORS.text_primary));

    // Changing one limit writes both into the state file, and a key the page does not know has to
    // survive the rewrite.
    page->max_daily_drawdown_box()->setValue(3.0);
    const json state = json::parse(read_file(guard.state_file()).value_or("null"));
    EXPECT_EQ(state["max_daily_drawdown"], 3.0);
    EXPECT_EQ(state["max_total_drawdown"], 8.0);
    EXPECT_EQ(state["outside_monitor_note"], "kept");
    // The drawdown has not moved, but against the new limit it is about 83 percent, so saving a
    // limit must also recolour the label.
    EXPECT_TRUE(styled(page->guard_drawdown_label(), COLORS.yellow_500));  // 2.5 of 3.0
    EXPECT_TRUE(prompts->shown().empty());

    // A limit the file holds out of the boxes' range is shown clamped and left in the file.
    write_guard_state(R"({"max_daily_drawdown": 250.0})");
    // The file was changed from outside, so the page has to be told to read it again. Showing 250
    // as 100 must not save the 100.
    page->refresh_equity_guard_status();
    EXPECT_DOUBLE_EQ(page->max_daily_drawdown_box()->value(), 100.0);
    EXPECT_EQ(json::parse(read_file(guard.state_file()).value_or("null"))["max_daily_drawdown"], 250.0);
}

TEST_F(SettingsPageTest, DrawdownLimitsThatCannotBeWrittenSaySoAndShowTheFile) {
    auto page = make_page();
    // A folder now stands at the state file's path, so no file can be written there. The folder
    // inside it keeps a plain delete from clearing the way. It is created after the page is built,
    // so the page starts from a readable state.
    fs::create_directories(guard.state_file() / "in_the_way");
    page->max_total_drawdown_box()->setValue(12.0);
    ASSERT_EQ(prompts->shown().size(), 1u);
    EXPECT_EQ(prompts->shown()[0].kind, Prompts::Kind::Warning);
    EXPECT_EQ(prompts->shown()[0].title, "Limits Not Saved");
}

TEST_F(SettingsPageTest, GuardResetThatCannotWriteSaysSo) {
    auto page = make_page();
    fs::create_directories(guard.state_file() / "in_the_way");
    prompts->set_next_answer(Prompts::Answer::Yes);
    page->guard_reset_button()->click();
    // The question comes first and the warning second; the success message must not appear.
    ASSERT_EQ(prompts->shown().size(), 2u);
    EXPECT_EQ(prompts->shown()[1].kind, Prompts::Kind::Warning);
    EXPECT_EQ(prompts->shown()[1].title, "Reset Failed");
    EXPECT_EQ(prompts->shown()[1].text, "Failed to reset Equity Guard.\nPlease try again.");
}

TEST_F(SettingsPageTest, GuardStateTheMonitorGarbledShowsError) {
    write_guard_state(R"({"is_trading_locked": false, "current_daily_drawdown": "high"})");
    // Capturing starts before the page is built, because building it already reads the guard
    // state.
    testing::internal::CaptureStdout();
    auto page = make_page();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(page->guard_status_label()->text(), "Error");
    EXPECT_TRUE(styled(page->guard_status_label(), COLORS.red_500));
    EXPECT_EQ(out.rfind("Error refreshing equity guard status: ", 0), 0u) << out;
    // Limits that could not be read are not offered: a change would write both.
    EXPECT_FALSE(page->max_daily_drawdown_box()->isEnabled());
    EXPECT_FALSE(page->max_total_drawdown_box()->isEnabled());
}

// Daily and total drawdown in percent, and the colour the label must have for them.
struct DrawdownCase {
    double daily, total;
    const char* color;
};

// Adds the parameter to the settings page fixture, so each case gets its own folders, store and
// guard.
class GuardDrawdownColour : public SettingsPageTest, public ::testing::WithParamInterface<DrawdownCase> {};

TEST_P(GuardDrawdownColour, FollowsTheShareOfEachLimit) {
    const DrawdownCase c = GetParam();
    // The limits are fixed at 5 and 10, so the same drawdown is twice the share of the daily limit
    // that it is of the total one.
    write_guard_state(json{
        {"current_daily_drawdown", c.daily},
        {"current_total_drawdown", c.total},
        {"max_daily_drawdown", 5.0},
        {"max_total_drawdown",
         10.0}}.dump());
    auto page = make_page();
    // Active even for the cases that reach a limit: the page shows the lock the state file holds
    // and does not work one out from the figures.
    EXPECT_EQ(page->guard_status_label()->text(), "ACTIVE");
    EXPECT_TRUE(styled(page->guard_drawdown_label(), c.color))
        << page->guard_drawdown_label()->styleSheet().toStdString();
}

// The cases sit on the edges. 3.4 of 5 is 68 percent and 6.9 of 10 is 69 percent, so the colour
// stays normal. 3.5 or 7.0 is exactly 70 percent and turns it yellow, and reaching a full limit
// turns it red. One of the two figures is enough, whatever the other says.
INSTANTIATE_TEST_SUITE_P(Limits, GuardDrawdownColour,
                         ::testing::Values(DrawdownCase{3.4, 6.9, COLORS.text_primary},
                                           DrawdownCase{3.5, 6.9, COLORS.yellow_500},
                                           DrawdownCase{3.4, 7.0, COLORS.yellow_500},
                                           DrawdownCase{5.0, 0.0, COLORS.red_500},
                                           DrawdownCase{0.0, 10.0, COLORS.red_500}));
