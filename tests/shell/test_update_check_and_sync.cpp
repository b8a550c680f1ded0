// The shell's update checks against the stand-in service, and the statistics syncer's run from a
// terminal connection to shutdown.

#include <gtest/gtest.h>

#include "service/stats_syncer.h"
#include "service/updater.h"
#include "shell/session_flow.h"
#include "shell/update_check.h"
#include "shell_doubles.h"
#include "simulator/service/web_service.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::shell;
using Line = test::RecordingView::Line;

namespace {

// A Shell with an updater that asks the stand-in service and a syncer without a terminal.
class ShellServicesTest : public ::testing::Test {
protected:
    ShellServicesTest() {
        EXPECT_TRUE(web.start()) << web.error();
        syncer = std::make_unique<service::StatsSyncer>(f.api_client, nullptr, f.settings);
        make_shell();
    }
    // The updater asks the stand-in, or another address.
    void make_shell(std::string url = {}) {
        shell.reset();
        service::UpdaterOptions o;
        o.update_url = url.empty() ? web.base_url() + "/api/app/updates" : url;
        o.connect_timeout = Millis(2000);
        o.read_timeout = Millis(2000);
        updater = std::make_unique<service::AutoUpdater>(o);
        shell = std::make_unique<Shell>(ShellServices{f.settings, f.api_client, f.executor, f.engine, nullptr,
                                                      nullptr, syncer.get(), updater.get()},
                                        view, f.runner, f.timers);
    }
    ~ShellServicesTest() override { shell.reset(); }

    void offer(const std::string& version) {
        sim::UpdateOffer offer;
        offer.latest_version = version;
        offer.content = "new build";
        web.set_update(offer);
    }

    test::ScopedManualClock clock;
    test::TempDir dir;
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    sim::WebService web;
    test::ShellFixture f;
    std::unique_ptr<service::AutoUpdater> updater;
    std::unique_ptr<service::StatsSyncer> syncer;
    test::RecordingView view;
    std::unique_ptr<Shell> shell;
};

TEST_F(ShellServicesTest, ManualCheckSaysWhenThereIsNothingNew) {
    shell->updates().check_for_updates(false);
    EXPECT_EQ(view.lines, (std::vector<Line>{{"Checking for updates...", "INFO"},
                                             {"You're running the latest version (v3.31)", "SUCCESS"}}));
    EXPECT_TRUE(view.update_dialogs.empty());
    EXPECT_EQ(web.requests_to("/api/app/updates").at(0).params.at("current_version"), "3.31");
}

TEST_F(ShellServicesTest, SilentCheckWritesNothingUnlessAnUpdateIsOffered) {
    shell->updates().auto_check_updates();
    EXPECT_TRUE(view.lines.empty());
    make_shell("http://127.0.0.1:9/api/app/updates");  // a check that fails reads as nothing new
    shell->updates().auto_check_updates();
    EXPECT_TRUE(view.lines.empty());

    make_shell();
    offer("3.32");
    shell->updates().auto_check_updates();
    EXPECT_EQ(view.lines, (std::vector<Line>{{"Update available: v3.32", "INFO"}}));
    ASSERT_EQ(view.update_dialogs.size(), 1u);
    EXPECT_EQ(view.update_dialogs[0].version, "3.32");
    EXPECT_EQ(view.update_dialogs[0].file_size, 9);
}

TEST_F(ShellServicesTest, SyncerRunsFromTheFirstConnectionUntilShutdown) {
    EXPECT_FALSE(syncer->is_running());
    shell->session().on_mt5_connected({{"name", "Demo"}});
    EXPECT_TRUE(syncer->is_running());
    EXPECT_TRUE(view.logged("Stats syncer started - sending account data to website"));
    shell->session().on_mt5_connected({{"name", "Demo"}});  // a second connection leaves it running
    EXPECT_TRUE(syncer->is_running());
    shell->shutdown();
    EXPECT_FALSE(syncer->is_running());

    // A connection that finishes while the window closes (its result queued before the event loop
    // ends) does not start the syncer again: its thread would outlive the settings and the
    // terminal it reads.
    view.lines.clear();
    shell->session().on_mt5_connected({{"name", "Demo"}});
    EXPECT_FALSE(syncer->is_running());
    EXPECT_FALSE(view.logged("Stats syncer started - sending account data to website"));
}

}  // namespace
