/*
 * Builds the main window on a temporary settings file, an in-memory credential store and scripted
 * prompts and dialogs, then works it through buttons, pages and signals; the logo and message box
 * tests need no window. make_window() passes a new ConfigManager through AppServices into the
 * window, while the fixture keeps the store, so a second window finds what an earlier one saved.
 * Events reach the window through its session, its ShellView interface or app_signals, and show up
 * in labels, pages and the terminal view. Tests that involve painting or another thread run the
 * event loop before they look.
 */
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QSvgWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_services.h"
#include "app/app_signals.h"
#include "app/marovintex_app.h"
#include "app/screens/global_tpsl_page.h"
#include "app/screens/network_speed_monitor.h"
#include "app/screens/notifications_page.h"
#include "app/screens/settings_page.h"
#include "app/screens/signal_entry_dialogs.h"
#include "app/screens/signals_page.h"
#include "app/screens/startup_guide_dialog.h"
#include "app/screens/statistics_page.h"
#include "app/screens/system_page.h"
#include "app/screens/trade_page.h"
#include "app/screens/trading_controls_widget.h"
#include "app/terminal_widget.h"
#include "common/files.h"
#include "notify/custom_toast.h"
#include "notify/notification_manager.h"
#include "notify/standin_notification_service.h"
#include "service/api_client.h"
#include "shell/position_monitor.h"
#include "shell/session_flow.h"
#include "shell/timers.h"
#include "shell/trading_control.h"
#include "simulator/service/web_service.h"
#include "support/memory_credential_store.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_prompts.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;
using json = nlohmann::ordered_json;

namespace {

// Windows are locals of the tests, so they are destroyed before the fixture restores the prompts,
// the dialogs and HOME and removes the folder.
class MainWindowTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_ / "marovintex_config.json"; }
    std::unique_ptr<MarovintexApp> make_window() {
        return std::make_unique<MarovintexApp>(
            std::make_unique<AppServices>(std::make_unique<ConfigManager>(file().string(), store_)));
    }
    // A failed write is reported, but ASSERT_TRUE only leaves this helper; the calling test goes
    // on.
    void write_settings(const json& j) { ASSERT_TRUE(write_json_file(file(), j)); }

    // Declaration order matters: the folder comes before the HOME override that names it, and each
    // scripted object before the scope that installs it.
    test::TempDir dir_;
    // Keeps the program's data folder, home/.config/marovintex, inside the temporary folder
    // instead of the real home.
    test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
    std::shared_ptr<MemoryCredentialStore> store_ = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<ScriptedPrompts> prompts_ = std::make_shared<ScriptedPrompts>();
    ScopedPrompts prompts_scope_{prompts_};
    std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
    ScopedDialogFactory dialogs_scope_{dialogs_};
};

// Works the start-up guide like a user: optionally ticks the box, then presses the button.
ScriptedDialogs::Handler answer_guide(bool tick) {
    // The cast to a reference throws if a dialog other than the guide opens, and the result comes
    // from the button press itself, not from the script. click() toggles the box, so it is taken
    // to start unticked.
    return [tick](QDialog& d) {
        auto& guide = dynamic_cast<StartupGuideDialog&>(d);
        if (tick) guide.dont_show_again_box()->click();
        guide.ok_button()->click();
        return guide.result();
    };
}

}  // namespace

TEST_F(MainWindowTest, FrameHasTitleNavigationAndStatus) {
    auto w = make_window();
    EXPECT_EQ(w->windowTitle(), "Marovintex v3.31");
    EXPECT_EQ(w->geometry(), QRect(100, 100, 1300, 850));
    EXPECT_EQ(w->minimumSize(), QSize(1100, 750));
    const QStringList names = {"Trade",      "P&L Chart", "System",       "Signals",
                               "Statistics", "Settings",  "Notifications"};
    ASSERT_EQ(w->nav_buttons().size(), 7u);
    ASSERT_EQ(w->page_stack()->count(), 7);
    EXPECT_TRUE(w->nav_group()->exclusive());
    EXPECT_TRUE(w->nav_buttons()[0]->isChecked());
    EXPECT_EQ(w->page_stack()->currentIndex(), 0);
    for (int i = 0; i < 7; ++i) {
        QPushButton* b = w->nav_buttons()[i];
        EXPECT_EQ(b->accessibleName(), names[i]);
        // Button text writes a literal ampersand as two, because Qt reads a single one as a
        // shortcut mark: P&&L Chart is compared as P&L Chart.
        EXPECT_EQ(QString(b->text()).replace("&&", "&"), names[i]);
        EXPECT_TRUE(b->isCheckable());
    }
    for (int i : {2, 6, 1, 0}) {
        w->nav_buttons()[i]->click();
        EXPECT_EQ(w->page_stack()->currentIndex(), i);
        EXPECT_TRUE(w->nav_buttons()[i]->isChecked());
    }
    // An assistive tool's toggle action checks the button without a click.
    for (int i : {3, 5}) {
        // toggle() emits toggled but not clicked, so the page change has to hang on the checked
        // state; wired to clicks alone it would leave the stack where it was.
        w->nav_buttons()[i]->toggle();
        EXPECT_EQ(w->page_stack()->currentIndex(), i);
        EXPECT_EQ(w->page_stack()->currentWidget()->accessibleName(), names[i] + " page");
    }
    // The page enumerators double as stack indexes, so the order of the pages and of the enum must
    // stay in step.
    EXPECT_EQ(w->page_stack()->widget(MarovintexApp::SYSTEM), w->system_page());
    ASSERT_NE(w->statistics_page(), nullptr);
    EXPECT_EQ(w->page_stack()->widget(MarovintexApp::STATISTICS), w->statistics_page());
    ASSERT_NE(w->global_tpsl_page(), nullptr);
    EXPECT_EQ(w->page_stack()->widget(MarovintexApp::PNL_CHART), w->global_tpsl_page());
    EXPECT_TRUE(w->system_page()->isAncestorOf(w->terminal()));
    EXPECT_EQ(w->statusBar()->currentMessage(), "Ready - Click MT5 button to connect");
    EXPECT_EQ(w->user_label()->text(), "Not logged in");
    EXPECT_TRUE(w->mt5_account_badge()->isHidden());
    EXPECT_TRUE(w->broker_badge()->isHidden());
    EXPECT_EQ(w->switch_api_button()->text(), "\U0001F511 Switch API");
    EXPECT_EQ(w->help_button()->size(), QSize(35, 35));
}

TEST_F(MainWindowTest, NavigationLabelsAreNeverCutOff) {
    auto w = make_window();
    for (int width : {1300, 1100, 1600}) {
        w->resize(width, 850);
        w->show();
        QApplication::processEvents();
        // Compares against the text as drawn, with one ampersand for two, plus 16 pixels. The
        // widths are final only after show() and processEvents() have run the layout.
        for (QPushButton* b : w->nav_buttons())
            EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text().replace("&&", "&")) + 16)
                << b->accessibleName().toStdString() << " at width " << width;
    }
}

TEST(Logo, FallsBackToAPlainLabelWhenTheGraphicsCannotBeDrawn) {
    std::unique_ptr<QWidget> svg(make_logo_widget(logo_svg()));
    EXPECT_NE(dynamic_cast<QSvgWidget*>(svg.get()), nullptr);
    EXPECT_EQ(svg->size(), QSize(140, 40));
    std::unique_ptr<QWidget> fallback(make_logo_widget("<svg this is not"));
    auto* label = dynamic_cast<QLabel*>(fallback.get());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Marovintex");
}

TEST_F(MainWindowTest, StartupGuideIsScheduledAfterStart) {
    auto w = make_window();
    // The event loop has not run yet, so the timers are only armed here: the guide is due after
    // 1.5 s, the update check after 5 s.
    EXPECT_TRUE(w->startup_guide_timer()->isActive());
    EXPECT_TRUE(w->startup_guide_timer()->isSingleShot());
    EXPECT_EQ(w->startup_guide_timer()->interval(), 1500);
    EXPECT_TRUE(w->update_check_timer()->isActive());
    EXPECT_EQ(w->update_check_timer()->interval(), 5000);
}

TEST_F(MainWindowTest, TickingTheGuideBoxOnceSkipsItOnLaterStarts) {
    {
        auto w = make_window();
        // The handler is queued first, because show_startup_guide() returns only after the dialog
        // has been answered.
        dialogs_->push_handler(answer_guide(false));
        w->show_startup_guide();
        EXPECT_EQ(dialogs_->shown().size(), 1u);
        EXPECT_FALSE(w->config().get("hide_startup_guide").is_boolean()) << "an unticked box stores nothing";

        dialogs_->push_handler(answer_guide(true));
        w->show_startup_guide();
        EXPECT_EQ(dialogs_->shown().size(), 2u);
        EXPECT_EQ(dialogs_->shown().back(), "Getting Started - Important Reminders");
    }
    // A new window reads the choice back from the settings file. No handler is queued, as no
    // dialog is expected.
    auto w = make_window();
    w->show_startup_guide();
    EXPECT_EQ(dialogs_->shown().size(), 2u) << "hide_startup_guide true: no guide";
    EXPECT_EQ(json::parse(read_file(file()).value()).at("hide_startup_guide"), true);
}

TEST_F(MainWindowTest, ClosingWhileConnectedAsksAndNoLeavesEverythingRunning) {
    auto w = make_window();
    w->show();
    w->on_mt5_connected({{"name", "Demo"}});
    // Gives the shutdown something to stop, so the running checks below can tell a refused close
    // from an accepted one.
    w->start_signal_monitor();
    int completed = 0;
    QObject::connect(w.get(), &MarovintexApp::shutdown_complete, [&completed] { ++completed; });

    prompts_->set_next_answer(Prompts::Answer::No);
    // close() returns false when the window turns the close event down, and nothing may have been
    // stopped by then.
    EXPECT_FALSE(w->close());
    ASSERT_EQ(prompts_->count(Prompts::Kind::Question), 1);
    EXPECT_EQ(prompts_->shown()[0].title, "Exit");
    EXPECT_EQ(prompts_->shown()[0].text, "MT5 is connected. Are you sure you want to exit?");
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->trading().signal_monitor_running());
    EXPECT_TRUE(w->positions().running());
    EXPECT_FALSE(w->is_shut_down());
    EXPECT_EQ(completed, 0);

    prompts_->set_next_answer(Prompts::Answer::Yes);
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->trading().signal_monitor_running());
    EXPECT_FALSE(w->positions().running());
    EXPECT_TRUE(w->is_shut_down());
    EXPECT_EQ(completed, 1);
    // The monitor's stop line is the last thing in the log, and the view can still be read because
    // shutting down does not destroy the window.
    EXPECT_TRUE(
        w->terminal()->view()->document()->lastBlock().text().endsWith("[INFO] Signal monitor stopped"));
}

// The manual signals file lies beside the program when the program may write there, and in the
// application data folder when it may not (a package installed in a folder of the system): the
// user's entries are kept either way.
TEST_F(MainWindowTest, ManualSignalsAreSavedWhereTheProgramMayWrite) {
    // Each name picks the program folder: a normal one, one below a regular file, which nobody can
    // create, and, unless running as superuser, one without write permission.
    std::vector<std::string> cases = {"writable", "cannot be made"};
    if (::geteuid() != 0) cases.push_back("read-only");  // the superuser writes anywhere
    ASSERT_TRUE(write_file_atomic(dir_ / "a file", "not a folder"));
    // The process-wide services a first window starts (the sounds, the loss filter) find their files
    // beside the test program, not in the folders below.
    make_window().reset();
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        const auto data = dir_ / "home" / ".config" / "marovintex";
        // Emptied for each case, so a file left by the previous one cannot pass for this one's.
        std::filesystem::remove_all(data);
        auto program_dir = name == "cannot be made" ? dir_ / "a file" / "program" : dir_ / name;
        if (name != "cannot be made") std::filesystem::create_directories(program_dir);
        // Read and execute alone let the program enter and list the folder but not create files in
        // it.
        if (name == "read-only")
            std::filesystem::permissions(
                program_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        test::ScopedEnv program{"MAROVINTEX_PROGRAM_DIR", program_dir.string()};
        auto w = make_window();
        dialogs_->push_handler([](QDialog& d) {
            auto& m = dynamic_cast<ManualSignalEntryDialog&>(d);
            m.symbol_box()->setEditText("EURUSD");
            m.entry_input()->setText("1.08500");
            m.sl_input()->setText("1.08200");
            m.tp_input()->setText("1.09000");
            m.add_button()->click();
            return d.result();
        });
        w->signals_page()->show_add_signal_dialog();
        ASSERT_EQ(w->signals_page()->manual_signals().size(), 1u);
        EXPECT_TRUE(w->signals_page()->manual_save_problem().isEmpty())
            << w->signals_page()->manual_save_problem().toStdString();
        // Only the writable case keeps the file beside the program; the other two must end in
        // home/.config/marovintex/manual_signals.json.
        const auto kept = (name == "writable" ? program_dir : data) / "manual_signals.json";
        EXPECT_TRUE(std::filesystem::is_regular_file(kept)) << kept;
        w.reset();
        if (name == "read-only") std::filesystem::permissions(program_dir, std::filesystem::perms::owner_all);
    }
}

// After the shutdown no page timer sends a service request that the exit would wait for.
TEST_F(MainWindowTest, ShutdownStopsTheSignalsPageFetching) {
    auto w = make_window();
    // The timer has to run before the shutdown, or its being stopped afterwards would prove
    // nothing.
    ASSERT_TRUE(w->signals_page()->refresh_timer()->is_active());
    w->shutdown();
    EXPECT_TRUE(w->signals_page()->stopped());
    EXPECT_FALSE(w->signals_page()->refresh_timer()->is_active());
}

TEST_F(MainWindowTest, ATerminalConnectionPointsTheStatisticsAtItsAccount) {
    auto w = make_window();
    EXPECT_FALSE(w->statistics_page()->current_account_id().has_value());
    // The login arrives as a JSON number and must come out as the AccountId built from its digits.
    w->on_mt5_connected({{"name", "Demo"}, {"login", 51000101}});
    EXPECT_EQ(w->statistics_page()->current_account_id(), AccountId("51000101"));
    w->shutdown();
}

// The window is painted with its home page; the other pages are built right after the first paint,
// and what reached the window before (a terminal account) is on them.
TEST_F(MainWindowTest, TheHomePageIsPaintedFirstAndTheOtherPagesFollowAtOnce) {
    auto w = make_window();
    // Looked up by object name: page_stack() hands out the full seven pages even before a paint,
    // as the first window test shows, and would spoil the count of one.
    auto* stack = w->findChild<QStackedWidget*>("pageStack");
    ASSERT_NE(stack, nullptr);
    EXPECT_FALSE(w->pages_built());
    EXPECT_EQ(stack->count(), 1) << "the home page alone";
    EXPECT_EQ(stack->currentWidget(), w->trade_page());
    w->on_mt5_connected({{"name", "Demo"}, {"login", 51000101}});
    // Goes through the ShellView interface; the line is kept by the terminal widget, which exists
    // before the System page that will hold it.
    static_cast<shell::ShellView&>(*w).add_log("written before the other pages exist");
    EXPECT_FALSE(w->terminal()->isWindow()) << "the log view is never a window of its own";
    EXPECT_FALSE(w->pages_built());

    w->show();
    QElapsedTimer waited;
    waited.start();
    // Runs the event loop in short turns for at most 5 s; the pages can only be built while events
    // are processed.
    while (!w->pages_built() && waited.elapsed() < 5000) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(w->pages_built()) << "built after the first paint, without anything asking for them";
    EXPECT_EQ(stack->count(), 7);
    EXPECT_EQ(stack->currentWidget(), w->trade_page());
    const QStringList names = {"Trade",      "P&L Chart", "System",       "Signals",
                               "Statistics", "Settings",  "Notifications"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(stack->widget(i)->accessibleName(), names[i] + " page");
    EXPECT_EQ(stack->widget(MarovintexApp::STATISTICS), w->statistics_page());
    // The account was given before this page existed, so building the pages has to hand it on.
    EXPECT_EQ(w->statistics_page()->current_account_id(), AccountId("51000101"));
    EXPECT_TRUE(w->system_page()->isAncestorOf(w->terminal()));
    // isVisibleTo() is asked because the System page is not the current one; isVisible() would be
    // false however the terminal is set up.
    EXPECT_TRUE(w->terminal()->isVisibleTo(w->system_page()));
    EXPECT_TRUE(w->terminal()->view()->toPlainText().contains("written before the other pages exist"));
    w->shutdown();
}

// A window that is never painted still gets its pages, and with them the P&L page's watch over the
// global take-profit and stop-loss.
TEST_F(MainWindowTest, AWindowThatIsNeverPaintedGetsItsPagesAnyway) {
    auto w = make_window();
    QElapsedTimer waited;
    waited.start();
    // show() is never called, so no paint can trigger the build. Three times the window's own
    // limit leaves room for a slow machine.
    while (!w->pages_built() && waited.elapsed() < 3 * MarovintexApp::PAGES_AT_LATEST_MS) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(w->pages_built());
    EXPECT_TRUE(w->findChild<GlobalTPSLPage*>() != nullptr);
    w->shutdown();
}

// A page button pressed before the pages are built builds them and shows its page.
TEST_F(MainWindowTest, APageAskedForBeforeThePaintIsBuiltThere) {
    auto w = make_window();
    ASSERT_FALSE(w->pages_built());
    // No events are processed between the click and the check, so the pages must be built within
    // the click itself.
    w->nav_buttons()[MarovintexApp::SETTINGS]->click();
    EXPECT_TRUE(w->pages_built());
    auto* stack = w->findChild<QStackedWidget*>("pageStack");
    EXPECT_EQ(stack->currentWidget(), w->settings_page());
    w->shutdown();
}

TEST_F(MainWindowTest, ClosingWithoutATerminalAccountAsksNothing) {
    auto w = make_window();
    w->show();
    // The exit question depends on a connected terminal; here close() goes straight through to the
    // shutdown.
    EXPECT_TRUE(w->close());
    EXPECT_EQ(prompts_->shown().size(), 0u);
    EXPECT_TRUE(w->is_shut_down());
}

TEST_F(MainWindowTest, TakesTheNotificationManagerAtStartAndClosesItsMixerOnExit) {
    // SDL's dummy driver lets the mixer open without sound hardware; it must be chosen before the
    // window starts the sounds.
    test::ScopedEnv audio("SDL_AUDIODRIVER", std::string("dummy"));
    auto w = make_window();
    notify::NotificationManager& manager = w->services().notifications();
    // The window uses the process-wide manager, so what a test changes on it outlasts the window.
    EXPECT_EQ(&manager, &notify::get_notification_manager());
    EXPECT_EQ(manager.get_status().sounds_loaded, 8);  // the sounds beside the program, dummy audio driver
    ASSERT_NE(notify::get_toast_widget(), nullptr);

    // Toasts from a worker thread reach the toast window on the GUI thread.
    manager.set_toast_enabled(true);
    std::thread worker([&manager] { manager.notify_entry("EURUSD", "BUY", 1.085); });
    // After the join the toast has been handed over but not shown; processEvents() on this thread
    // delivers it.
    worker.join();
    QApplication::processEvents();
    EXPECT_TRUE(notify::get_toast_widget()->isVisible());
    EXPECT_EQ(notify::get_toast_widget()->title_label()->text(), "Marovintex - Trade Entry");
    EXPECT_EQ(notify::get_toast_widget()->message_label()->text(), "BUY EURUSD @ 1.08500");

    EXPECT_TRUE(w->close());
    EXPECT_EQ(manager.get_status().sounds_loaded, 0);
}

// The program's manager speaks to the desktop's notification service on the session bus (here a
// stand-in on a private bus, set before anything in this test process opens the session bus).
TEST_F(MainWindowTest, TradeToastReachesTheDesktopNotificationService) {
    // The order is needed: the bus first, the service on it, then the address in the environment,
    // and only then the window, whose manager connects there.
    test::PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    test::StandInService service(bus.address());
    test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().toStdString());
    test::ScopedEnv audio("SDL_AUDIODRIVER", std::string("dummy"));
    auto w = make_window();
    notify::NotificationManager& manager = w->services().notifications();
    ASSERT_TRUE(manager.get_status().toast_enabled);
    EXPECT_EQ(manager.get_status().toast_library, "org.freedesktop.Notifications");

    // With the custom toast off the message goes to the desktop service. Sending may not be
    // finished when notify_entry() returns, so the wait comes before calls() is read.
    manager.set_use_custom_toast(false);
    manager.notify_entry("EURUSD", "BUY", 1.085);
    manager.wait_for_system_toasts();
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Marovintex Trading Bot");
    EXPECT_EQ(calls[0].summary, "Marovintex - Trade Entry");
    EXPECT_EQ(calls[0].body, "BUY EURUSD @ 1.08500");
    EXPECT_EQ(calls[0].expire_timeout, 4000);
    EXPECT_EQ(calls[0].app_icon, QCoreApplication::applicationDirPath() + "/icons/marovintex.png");
    // Put back because the manager is shared by the whole process.
    manager.set_use_custom_toast(true);
    EXPECT_TRUE(w->close());
}

struct MoneyCase {
    const char* currency;  // nullptr: not set
    double amount;
    bool with_sign;
    const char* expected;
};

class WindowMoney : public MainWindowTest, public ::testing::WithParamInterface<MoneyCase> {};

TEST_P(WindowMoney, SymbolFollowsTheDisplayCurrencyDigitsStayTheSame) {
    auto c = GetParam();
    // Written before the window loads its settings; a null currency leaves the file out, so the
    // default applies.
    if (c.currency) write_settings({{"display_currency", c.currency}});
    auto w = make_window();
    EXPECT_EQ(w->format_money(c.amount, c.with_sign).toStdString(), c.expected);
    EXPECT_EQ(w->get_currency_symbol(), c.currency && std::string(c.currency) == "PHP" ? "\u20b1" : "$");
}

// The sign goes between symbol and digits. A minus is shown even without with_sign, as in $-5.00;
// the flag only adds a plus, and zero counts as positive: $+0.00. Only the symbol changes with the
// currency; the amount is not converted.
INSTANTIATE_TEST_SUITE_P(Cases, WindowMoney,
                         ::testing::Values(MoneyCase{"PHP", 1234.5, false, "\u20b11,234.50"},
                                           MoneyCase{"PHP", 12.3, true, "\u20b1+12.30"},
                                           MoneyCase{"PHP", -4.0, true, "\u20b1-4.00"},
                                           MoneyCase{"USD", 1234.5, false, "$1,234.50"},
                                           MoneyCase{nullptr, -5.0, false, "$-5.00"},
                                           MoneyCase{"EUR", 0.0, true, "$+0.00"}));

TEST_F(MainWindowTest, LogLinesFromAnotherThreadReachTheTerminal) {
    auto w = make_window();
    // Emitted off the GUI thread, so the line waits in the event queue; the check after join()
    // would fail if the slot wrote to the document from the worker.
    std::thread worker([&] { Q_EMIT w->app_signals()->log_message("from the worker", "SUCCESS"); });
    worker.join();
    auto* doc = w->terminal()->view()->document();
    EXPECT_FALSE(doc->toPlainText().contains("from the worker"))
        << "delivered on the GUI thread, not in place";
    // Stops as soon as the line appears; 100 turns of the event loop are the limit.
    for (int i = 0; i < 100 && !doc->toPlainText().contains("from the worker"); ++i)
        QApplication::processEvents();
    EXPECT_TRUE(doc->lastBlock().text().endsWith("[SUCCESS] from the worker"));
}

TEST_F(MainWindowTest, HelpMenuOffersUpdatesAndAbout) {
    auto w = make_window();
    std::unique_ptr<QMenu> menu(w->build_help_menu());
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"Check for Updates", "-", "About"}));
    menu->actions().last()->trigger();
    ASSERT_EQ(prompts_->count(Prompts::Kind::About), 1);
    auto about = prompts_->shown().back();
    EXPECT_EQ(about.title, "About Marovintex");
    EXPECT_TRUE(about.text.contains("Version 3.31"));
    EXPECT_TRUE(about.text.contains("AI-Powered Trading Signals"));
    EXPECT_TRUE(about.text.contains("Website: "));
}

TEST_F(MainWindowTest, UnavailableCredentialStoreIsAnnouncedOnce) {
    // Switched off before the window is built, so the notice comes from start-up.
    store_->set_available(false);
    test::LogCapture logs;
    auto w = make_window();
    QString text = w->terminal()->view()->document()->toPlainText();
    EXPECT_EQ(text.count("Credential store unavailable"), 1);
    int warnings = 0;
    // Adds 1 for each matching record, as the comparison gives a bool. The log view and the logger
    // are counted apart, since each must have the notice once.
    for (const auto& r : logs.records())
        warnings += r.message.find("Credential store unavailable") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(MainWindowTest, DamagedSettingsAndFailedSavesAreToldInTheLogView) {
    {
        std::ofstream(file()) << "{\"display_currency\": ";
        auto w = make_window();
        w->config().set("hide_startup_guide", true);
        QApplication::processEvents();
        QString text = w->terminal()->view()->document()->toPlainText();
        EXPECT_TRUE(text.contains("[WARNING] Settings file " + QString::fromStdString(file().string()) +
                                  " is not a valid JSON object"))
            << text.toStdString();
        EXPECT_TRUE(text.contains("[WARNING] Damaged settings file kept as " +
                                  QString::fromStdString(file().string()) + ".corrupt-"))
            << text.toStdString();
    }
    // A folder cannot be made below a regular file, so each save under blocker fails, even for the
    // superuser.
    std::ofstream(dir_ / "blocker") << "a file where a folder would be";
    auto w = std::make_unique<MarovintexApp>(std::make_unique<AppServices>(
        std::make_unique<ConfigManager>((dir_ / "blocker" / "config.json").string(), store_)));
    w->config().set("display_currency", "PHP");
    // The second failing save must not add a second error line, or a lasting problem would flood
    // the log view.
    w->config().set("display_currency", "USD");
    QApplication::processEvents();
    QString text = w->terminal()->view()->document()->toPlainText();
    EXPECT_EQ(text.count("[ERROR] Failed to save settings"), 1) << text.toStdString();
}

TEST(DarkStyle, MessageBoxTextIsWideButItsIconStaysAnIcon) {
    QWidget parent;
    // A style sheet on the parent also applies to its children, which is how the message box gets
    // it.
    parent.setStyleSheet(DARK_STYLE);
    QMessageBox box(QMessageBox::Information, "About Marovintex", "Version 3.31", QMessageBox::Ok, &parent);
    box.show();
    QApplication::processEvents();
    // These are the object names Qt gives the box's own text and icon labels.
    auto* text = box.findChild<QLabel*>("qt_msgbox_label");
    auto* icon = box.findChild<QLabel*>("qt_msgboxex_icon_label");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_GE(text->width(), 300);
    // A minimum width meant for the text would stretch the icon too if the rule matched every
    // label; twice the style's icon size is the limit.
    EXPECT_LE(icon->width(), 2 * box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize));
}

// The saved sign-in does not hold up the window: it is built and shown while the service has not
// answered, then signs in when the answer comes.
TEST_F(MainWindowTest, TheSavedSignInAnswersAfterTheWindowIsUp) {
    const std::string token = "tok-window-5a1c";
    sim::WebServiceConfig config;
    sim::ServiceUser user;
    user.token = token;
    user.user = json{{"name", "Wendy Window"}, {"email", "wendy@example.com"}};
    config.users.push_back(user);
    sim::WebService service(config);
    ASSERT_TRUE(service.start()) << service.error();
    sim::ServiceFault hang;
    hang.path = "/api/mt5/auth";
    hang.hang = true;
    // Only the first request to this path hangs; later ones are answered normally.
    hang.times = 1;
    service.add_fault(hang);
    // The address and the saved token must be in place before the window is built, because the
    // check of the saved login starts from there. The token goes into the shared store through a
    // short-lived ConfigManager.
    test::ScopedEnv url(API_URL_ENV, service.base_url());
    ConfigManager(file().string(), store_).set_api_token(token);

    auto w = make_window();
    w->show();
    QApplication::processEvents();
    // Waits until the request has reached the service, so the checks below surely see the window
    // while the answer is outstanding.
    service.wait_until_hung(1);
    EXPECT_EQ(w->user_label()->text(), "Connecting...");
    EXPECT_FALSE(w->is_logged_in());
    EXPECT_TRUE(w->terminal()->view()->document()->toPlainText().contains("Checking saved login..."));

    service.release_hung();
    // The answer comes from the service's thread and the runner's worker: wait for the state it
    // brings, with a bound far beyond any machine's round trip.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!w->is_logged_in() && std::chrono::steady_clock::now() < deadline)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(w->is_logged_in());
    EXPECT_EQ(w->user_label()->text(), "Logged in: Wendy Window");
    // The token must not show up in the log view at any point of the sign-in.
    EXPECT_FALSE(w->terminal()->view()->document()->toPlainText().contains(QString::fromStdString(token)));
    EXPECT_TRUE(w->close());
    service.stop();
}

// Labels that grow after the window is shown (a long user name, the account and broker badges)
// never widen the window: the bar shortens them, with the full text in the tool tip, and gives
// them back their full text when the window has room again.
TEST_F(MainWindowTest, TheNavigationBarShortensLongLabelsInsteadOfWideningTheWindow) {
    auto w = make_window();
    w->show();
    QApplication::processEvents();
    // Taken after show() and a round of events, when the layout has settled, and before the long
    // labels arrive.
    const int width = w->width();
    shell::ShellView& view = *w;
    const QString name = "Demo Trader of the Very Long Company Name Holdings International";
    view.show_user(name, true);
    view.show_account_badges("51000101", "KestrelTrade Markets Worldwide Limited Partnership");
    QApplication::processEvents();
    EXPECT_EQ(w->width(), width);
    EXPECT_TRUE(w->user_label()->text().endsWith(QChar(0x2026))) << w->user_label()->text().toStdString();
    EXPECT_EQ(w->user_label()->toolTip(), "Logged in: " + name);
    EXPECT_EQ(w->broker_badge()->toolTip(), "Broker: KestrelTrade Markets Worldwide Limited Partnership");
    EXPECT_EQ(w->mt5_account_badge()->text(), "MT5: 51000101");

    w->resize(3000, 850);
    QApplication::processEvents();
    EXPECT_EQ(w->user_label()->text(), "Logged in: " + name);
    EXPECT_TRUE(w->user_label()->toolTip().isEmpty());
    EXPECT_EQ(w->broker_badge()->text(), "Broker: KestrelTrade Markets Worldwide Limited Partnership");
    // If the layout asked for more than the window has, Qt would widen the window to fit.
    EXPECT_LE(w->centralWidget()->layout()->minimumSize().width(), w->width());
    EXPECT_TRUE(w->close());
}

TEST_F(MainWindowTest, SettingsAndNotificationPagesAreInTheStack) {
    auto w = make_window();
    ASSERT_NE(w->settings_page(), nullptr);
    ASSERT_NE(w->notifications_page(), nullptr);
    EXPECT_EQ(w->page_stack()->widget(MarovintexApp::SETTINGS), w->settings_page());
    EXPECT_EQ(w->page_stack()->widget(MarovintexApp::NOTIFICATIONS), w->notifications_page());
    // The currency chosen on the page is the symbol of every money display from then on.
    EXPECT_EQ(w->format_money(1234.5, true), "$+1,234.50");
    // Index 1 is the peso and 0 the dollar; the choice counts at once, with no new window.
    w->settings_page()->currency_combo()->setCurrentIndex(1);
    EXPECT_EQ(w->format_money(1234.5, true), "\u20B1+1,234.50");
    EXPECT_EQ(w->get_currency_symbol(), "\u20B1");
    // The volume set on the page is the manager's.
    w->notifications_page()->volume_slider()->setValue(40);
    // The slider counts in percent and the manager from 0 to 1: 40 becomes 0.4.
    EXPECT_DOUBLE_EQ(w->services().notifications().master_volume(), 0.4);
    w->notifications_page()->volume_slider()->setValue(70);
}

// Disconnect on the settings page signs out on the page; the session and the header follow, and no
// sign-in dialog opens.
TEST_F(MainWindowTest, DisconnectOnTheSettingsPageSignsOut) {
    auto w = make_window();
    // Sets up a signed-in state by hand: client and settings get the token, then the session is
    // told of the success, so no service is needed.
    ASSERT_TRUE(w->services().api_client().set_token("tok-page"));
    w->config().set_api_token("tok-page");
    w->config().set("user_name", "Ana");
    w->session().on_login_success({{"user_name", "Ana"}});
    ASSERT_TRUE(w->is_logged_in());
    SettingsPage* page = w->settings_page();
    EXPECT_EQ(page->user_name_label()->text(), "Ana");  // the page follows the sign-in
    EXPECT_TRUE(page->guide_box()->isHidden());

    page->disconnect_button()->click();
    QApplication::processEvents();
    // Sign-out clears three places: the session's state, the client's token and the saved one.
    // Left in the settings, the token would sign the user in again at the next start.
    EXPECT_FALSE(w->is_logged_in());
    EXPECT_FALSE(w->services().api_client().is_authenticated());
    EXPECT_EQ(w->config().get_api_token(), std::nullopt);
    EXPECT_EQ(w->user_label()->text(), "Not logged in");
    EXPECT_FALSE(page->guide_box()->isHidden());
    EXPECT_TRUE(dialogs_->shown().empty());
}

// The positions page's P/L follows the currency chosen on the settings page from its next update.
TEST_F(MainWindowTest, CurrencyChosenOnTheSettingsPageReachesThePositionsPage) {
    auto w = make_window();
    const json position{{"ticket", 7},       {"symbol", "EURUSD"}, {"type", "BUY"}, {"volume", 0.1},
                        {"open_price", 1.1}, {"profit", 12.3},     {"tp", 0},       {"sl", 0}};
    shell::ShellView& view = *w;
    auto* total = w->trade_page()->findChild<QLabel*>("totalPnlLabel");
    ASSERT_NE(total, nullptr);
    w->settings_page()->currency_combo()->setCurrentIndex(1);
    // The page takes the symbol when positions are shown, so the same position is sent again after
    // each change of currency.
    view.show_positions({position});
    // Here the sign comes before the symbol, as in +$12.30, while format_money() puts it after, as
    // in $+12.30.
    EXPECT_EQ(total->text(), "Total P/L: +\u20B112.30");
    w->settings_page()->currency_combo()->setCurrentIndex(0);
    view.show_positions({position});
    EXPECT_EQ(total->text(), "Total P/L: +$12.30");
    // The home controls' P&L row as well.
    w->settings_page()->currency_combo()->setCurrentIndex(1);
    Q_EMIT w->app_signals()->status_update(QVariantMap{{"positions", 1}, {"total_pnl", -5.0}});
    EXPECT_EQ(w->trading_controls()->total_pnl_value()->text(), "\u20B1-5.00");
}

TEST_F(MainWindowTest, HomeControlsDriveTradingAndShowItsState) {
    auto w = make_window();
    TradingControlsWidget* controls = w->trading_controls();
    ASSERT_NE(controls, nullptr);
    EXPECT_TRUE(w->page_stack()->widget(MarovintexApp::TRADE)->isAncestorOf(controls));
    ASSERT_NE(w->network_monitor(), nullptr);
    EXPECT_TRUE(w->system_page()->isAncestorOf(w->network_monitor()));

    // A terminal account without a sign-in: START is refused and the controls come back.
    w->session().on_mt5_connected({{"name", "Demo Trader"}});
    EXPECT_EQ(controls->mt5_label()->text(), "MT5: Demo Trader");
    // A connected terminal is enough to enable START; the sign-in is checked only when it is
    // pressed.
    ASSERT_TRUE(controls->start_button()->isEnabled());
    controls->start_button()->click();
    ASSERT_EQ(prompts_->count(Prompts::Kind::Warning), 1);
    EXPECT_EQ(prompts_->shown()[0].title, "Not Logged In");
    // The refused start runs the stop path: the controls return to stopped, and the log has both
    // the error and the stopped line.
    EXPECT_FALSE(controls->is_running());
    EXPECT_TRUE(controls->start_button()->isEnabled());
    EXPECT_FALSE(w->trading().auto_trade_enabled());
    QString log = w->terminal()->view()->document()->toPlainText();
    EXPECT_TRUE(log.contains("[ERROR] ERROR: Not logged in. Click MT5 button to connect."));
    EXPECT_TRUE(log.contains("[WARNING] Auto-trading STOPPED"));
    EXPECT_EQ(w->statusBar()->currentMessage(), "Trading Bot Stopped");

    // The position monitor's status update reaches the figures.
    Q_EMIT w->app_signals()->status_update(QVariantMap{{"positions", 2}, {"total_pnl", -5.0}});
    EXPECT_EQ(controls->positions_value()->text(), "2");
    EXPECT_EQ(controls->total_pnl_value()->text(), "$-5.00");

    w->session().on_mt5_lost();
    EXPECT_EQ(controls->mt5_label()->text(), "MT5: Not Connected");
    // Without a terminal there is nothing to send the close orders to, so the button goes dead
    // with the connection.
    EXPECT_FALSE(controls->close_all_button()->isEnabled());
}
