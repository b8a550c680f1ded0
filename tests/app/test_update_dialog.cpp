// The update dialog worked like a user against the stand-in service; the worker's steps run when
// the test lets them, so each state of the dialog can be looked at.

#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <deque>
#include <functional>

#include "app/screens/update_dialog.h"
#include "common/files.h"
#include "shell/task_runner.h"
#include "simulator/service/web_service.h"
#include "test_support.h"

using namespace mvx;
using namespace mvx::app;

namespace {

// Work, its done step and posts wait in one queue until run_all().
class DeferredRunner : public shell::TaskRunner {
public:
    // Nothing runs inside this call. Work is wrapped in one queue entry, and its done step gets an
    // entry of its own only once work has ended, so whatever work posts meanwhile stands ahead of
    // done. A work that posts twice gives the order work, post, post, done.
    void run(Work work, Done done) override {
        queue_.push_back([this, work = std::move(work), done = std::move(done)] {
            std::string error = shell::run_guarded(work);
            if (done) queue_.push_back([done, error] { done(error); });
        });
    }
    void post(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
    // Entries added while draining are run too, so one call carries a chain of work, posts and
    // done steps to its end. Each entry leaves the queue before it runs, and what it pushes joins
    // the back.
    void run_all() {
        while (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            fn();
        }
    }

private:
    std::deque<std::function<void()>> queue_;
};

// Keeps each command line and starts no process, so a test can check what would have been
// launched. The filled return value reads as a successful start.
class CountingLauncher : public service::ProcessLauncher {
public:
    std::optional<int> start_detached(const std::vector<std::string>& argv, std::string&) override {
        started.push_back(argv);
        return 4242;
    }
    std::vector<std::vector<std::string>> started;
};

class UpdateDialogTest : public ::testing::Test {
protected:
    // The service has to start before its base_url() goes into the options. The executable is a
    // small file in the temporary folder, so an install is aimed at that and not at the test
    // program.
    UpdateDialogTest() {
        EXPECT_TRUE(web.start()) << web.error();
        EXPECT_TRUE(write_file_atomic(dir / "marovintex", "old"));
        service::UpdaterOptions o;
        o.update_url = web.base_url() + "/api/app/updates";
        o.connect_timeout = Millis(2000);
        o.read_timeout = Millis(2000);
        o.executable = dir / "marovintex";
        o.launcher = launcher;
        updater = std::make_unique<service::AutoUpdater>(o);
    }

    // The info comes back through the updater's own check against the service, so set_update()
    // must come before check_for_updates().
    service::UpdateInfo offered(const std::string& content, const std::string& notes = "Faster fills",
                                bool without_length = false) {
        sim::UpdateOffer offer;
        offer.latest_version = "3.32";
        offer.release_notes = notes;
        offer.content = content;
        offer.omit_content_length = without_length;
        web.set_update(offer);
        return updater->check_for_updates();
    }

    test::TempDir dir;
    // Members are initialised in the order they are declared, so dir has to stay above this line,
    // which reads its path.
    test::ScopedEnv tmpdir{"TMPDIR", dir.path().string()};
    sim::WebService web;
    std::shared_ptr<CountingLauncher> launcher = std::make_shared<CountingLauncher>();
    std::unique_ptr<service::AutoUpdater> updater;
    DeferredRunner runner;
};

TEST_F(UpdateDialogTest, OffersTheUpdateWithItsNotesAndSize) {
    // 1572864 bytes are 1.5 * 1024 * 1024, which the size label has to show as 1.5 MB.
    UpdateDialog d(offered(std::string(1572864, 'x')), *updater, runner);
    EXPECT_EQ(d.windowTitle(), "Update Available");
    EXPECT_EQ(d.size(), QSize(450, 350));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(d.minimumSize(), d.maximumSize());
    EXPECT_EQ(d.header_label()->text(), "New Update Available!");
    EXPECT_EQ(d.version_label()->text(), QString("Current: v3.31  \u2192  New: v3.32"));
    EXPECT_EQ(d.notes_box()->toPlainText(), "Faster fills");
    EXPECT_TRUE(d.notes_box()->isReadOnly());
    EXPECT_LE(d.notes_box()->maximumHeight(), 120);
    ASSERT_NE(d.size_label(), nullptr);
    EXPECT_EQ(d.size_label()->text(), "Download size: 1.5 MB");
    EXPECT_TRUE(d.progress_bar()->isHidden());
    EXPECT_EQ(d.status_label()->text(), "");
    EXPECT_EQ(d.later_button()->text(), "Later");
    EXPECT_EQ(d.update_button()->text(), "Update Now");

    // Only the flag is set: empty notes must give the fallback text, and the size label is then
    // not created at all.
    service::UpdateInfo bare;
    bare.available = true;
    UpdateDialog plain(bare, *updater, runner);
    EXPECT_EQ(plain.notes_box()->toPlainText(), "Bug fixes and improvements");
    EXPECT_EQ(plain.size_label(), nullptr);  // a size of 0 is not shown

    int rejected = 0;
    QObject::connect(&plain, &QDialog::rejected, [&] { ++rejected; });
    plain.later_button()->click();
    EXPECT_EQ(rejected, 1);
}

TEST_F(UpdateDialogTest, UpdateNowDownloadsWithProgressInstallsAndAsksToQuit) {
    UpdateDialog d(offered(std::string(100000, 'n')), *updater, runner);
    int restarts = 0;
    QEventLoop loop;
    QObject::connect(&d, &UpdateDialog::restart_requested, [&] {
        ++restarts;
        loop.quit();
    });
    // The click only queues the download, so the checks up to run_all() see the dialog before a
    // single byte has been fetched.
    d.update_button()->click();
    EXPECT_FALSE(d.update_button()->isEnabled());
    EXPECT_FALSE(d.later_button()->isEnabled());
    EXPECT_FALSE(d.progress_bar()->isHidden());
    EXPECT_EQ(d.progress_bar()->value(), 0);
    EXPECT_EQ(d.status_label()->text(), "Downloading update...");
    d.reject();  // no way out while it downloads
    EXPECT_EQ(d.result(), 0);
    EXPECT_TRUE(d.is_busy());

    runner.run_all();
    EXPECT_EQ(d.progress_bar()->value(), 100);
    EXPECT_EQ(d.status_label()->text(), "Installing update... App will restart.");
    // An assertion that stops the test, because the next line indexes the first entry.
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0][0], "/bin/sh");
    EXPECT_FALSE(d.later_button()->isEnabled());
    EXPECT_EQ(restarts, 0);
    // A second after the script started; the time bound only turns a hang into a failure.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // The loop ends on the signal or on the time bound, and the count afterwards tells which. The
    // signal must not come before exec(), since an earlier quit() would not end the loop; the
    // check for 0 restarts above covers that.
    loop.exec();
    EXPECT_EQ(restarts, 1);
}

TEST_F(UpdateDialogTest, WithoutALengthTheBarStaysAtZero) {
    // With no length there is no total to work out a percentage from, yet the download must still
    // go on to the install.
    UpdateDialog d(offered(std::string(50000, 'n'), "", /*without_length=*/true), *updater, runner);
    d.update_button()->click();
    runner.run_all();
    EXPECT_EQ(d.progress_bar()->value(), 0);
    EXPECT_EQ(d.status_label()->text(), "Installing update... App will restart.");
}

TEST_F(UpdateDialogTest, AFailedDownloadLetsTheUserRetryOrClose) {
    service::UpdateInfo info = offered("new build");
    info.checksum.clear();  // published without a checksum: never installed
    UpdateDialog d(info, *updater, runner);
    d.update_button()->click();
    runner.run_all();
    EXPECT_EQ(d.status_label()->text(), "Download failed. Please try again later.");
    EXPECT_TRUE(d.status_label()->styleSheet().contains("#ef4444"));
    EXPECT_TRUE(d.update_button()->isEnabled());
    EXPECT_TRUE(d.later_button()->isEnabled());
    EXPECT_TRUE(launcher->started.empty());

    // Offered without a version: nothing to download, the same failure at once.
    service::UpdateInfo empty;
    empty.available = true;
    UpdateDialog none(empty, *updater, runner);
    none.update_button()->click();
    runner.run_all();
    EXPECT_EQ(none.status_label()->text(), "Download failed. Please try again later.");
    // The count covers both dialogs: the first fetched the file once before it was refused, and
    // the one without a version sent no request for it.
    EXPECT_EQ(web.request_count("/api/app/download/Marovintex_3.32.exe"), 1);
}

TEST_F(UpdateDialogTest, AResultAfterTheDialogIsGoneIsDropped) {
    // Held by pointer so that it can be destroyed while its download is still queued. The runner
    // and updater belong to the fixture and outlive it, so the queued work still runs, but no
    // install may follow.
    auto d = std::make_unique<UpdateDialog>(offered("new build"), *updater, runner);
    d->update_button()->click();
    d.reset();
    runner.run_all();
    EXPECT_TRUE(launcher->started.empty());
}

}  // namespace
