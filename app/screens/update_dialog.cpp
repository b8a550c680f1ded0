/*
 * Shows the offered version with its notes and carries the update through download, installation
 * and a delayed restart request. start_update locks the dialog with busy_ and hands the download
 * to the task runner; progress is posted back to the bar and the result ends in on_downloaded. A
 * downloaded file then goes to install_update and on to restart_requested, while a missing file or
 * a failed install goes to show_failure, which unlocks the dialog for another attempt.
 */
#include "app/screens/update_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "app/styles.h"
#include "shell/task_runner.h"

namespace mvx::app {

// The updater and the runner are kept by reference and are also used by the worker, so both must
// outlive the dialog and a download still in progress. The parameter info is moved from in the
// initialiser list, so the body has to read info_.
UpdateDialog::UpdateDialog(service::UpdateInfo info, service::AutoUpdater& updater, shell::TaskRunner& runner,
                           QWidget* parent)
    : QDialog(parent), info_(std::move(info)), updater_(updater), runner_(runner) {
    setWindowTitle("Update Available");
    setObjectName("updateDialog");
    setAccessibleName("Update Available");
    setFixedSize(450, 350);
    // The background is tied to the object name set above, so a changed name loses it. The label
    // colour is only a default: labels below with a sheet of their own override it.
    setStyleSheet(QString("QDialog#updateDialog { background-color: %1; } QLabel { color: %2; }")
                      .arg(COLORS.bg_card, COLORS.text_primary));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);

    header_ = new QLabel("New Update Available!");
    header_->setObjectName("updateHeader");
    header_->setAlignment(Qt::AlignCenter);
    header_->setStyleSheet(
        QString("QLabel { font-size: 16pt; font-weight: bold; color: %1; }").arg(COLORS.green_500));
    layout->addWidget(header_);

    version_ = new QLabel(
        QString("Current: v%1  \u2192  New: v%2")
            .arg(QString::fromStdString(updater_.current_version()), QString::fromStdString(info_.version)));
    version_->setObjectName("updateVersion");
    version_->setAlignment(Qt::AlignCenter);
    version_->setStyleSheet(QString("QLabel { color: %1; font-size: 12px; }").arg(COLORS.text_secondary));
    layout->addWidget(version_);

    auto* caption = new QLabel("What's New:");
    caption->setStyleSheet("QLabel { font-weight: bold; }");
    layout->addWidget(caption);

    notes_ = new QTextEdit;
    notes_->setObjectName("updateNotes");
    notes_->setAccessibleName("What's New");
    notes_->setReadOnly(true);
    notes_->setMaximumHeight(120);
    notes_->setPlainText(info_.release_notes.empty() ? QString("Bug fixes and improvements")
                                                     : QString::fromStdString(info_.release_notes));
    notes_->setStyleSheet(QString("QTextEdit { background-color: %1; color: %2; border: 1px solid %3; }")
                              .arg(COLORS.bg_main, COLORS.text_primary, COLORS.border));
    layout->addWidget(notes_);

    // Zero and negative sizes both count as unknown: no label is made and size_ stays null.
    if (info_.file_size > 0) {
        size_ = new QLabel(size_text(info_.file_size));
        size_->setObjectName("updateSize");
        size_->setStyleSheet(QString("QLabel { color: %1; }").arg(COLORS.text_muted));
        layout->addWidget(size_);
    }

    progress_ = new QProgressBar;
    progress_->setObjectName("updateProgress");
    progress_->setAccessibleName("Download progress");
    progress_->setRange(0, 100);
    progress_->setValue(0);
    progress_->setStyleSheet(
        QString("QProgressBar { background-color: %1; border: none; border-radius: 4px; color: %2;"
                " text-align: center; }"
                "QProgressBar::chunk { background-color: %3; border-radius: 4px; }")
            .arg(COLORS.bg_main, COLORS.text_primary, COLORS.green_500));
    progress_->hide();
    layout->addWidget(progress_);

    status_ = new QLabel;
    status_->setObjectName("updateStatus");
    status_->setAccessibleName("Update status");
    status_->setAlignment(Qt::AlignCenter);
    set_status({}, COLORS.yellow_500);
    layout->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    later_ = new QPushButton("Later");
    later_->setObjectName("updateLater");
    later_->setCursor(Qt::PointingHandCursor);
    later_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 6px;"
                " padding: 10px 20px; } QPushButton:disabled { color: %3; }")
            .arg(COLORS.bg_input, COLORS.text_primary, COLORS.text_muted));
    connect(later_, &QPushButton::clicked, this, &UpdateDialog::reject);
    update_ = new QPushButton("Update Now");
    update_->setObjectName("updateNow");
    update_->setCursor(Qt::PointingHandCursor);
    update_->setStyleSheet(PRIMARY_BUTTON_STYLE);
    connect(update_, &QPushButton::clicked, this, &UpdateDialog::start_update);
    buttons->addWidget(later_);
    buttons->addWidget(update_);
    layout->addLayout(buttons);
}

QString UpdateDialog::size_text(long long bytes) {
    // Divides by 1024 * 1024, so 1572864 bytes give 1.5 and 10000 bytes show as 0.0.
    return QString("Download size: %1 MB").arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1);
}

void UpdateDialog::set_status(const QString& text, const char* color) {
    status_->setText(text);
    status_->setStyleSheet(QString("QLabel { color: %1; }").arg(color));
}

// The Later button, Escape and the window's close button all end up here, so this one check keeps
// the dialog open while busy.
void UpdateDialog::reject() {
    if (busy_) return;
    QDialog::reject();
}

// Public, so busy_ and not just the disabled button prevents a second download. All state is set
// before run(), because a runner that works in place finishes the whole update inside that call.
void UpdateDialog::start_update() {
    if (busy_) return;
    busy_ = true;
    later_->setEnabled(false);
    update_->setEnabled(false);
    // After a failed attempt the bar still shows its last value, so a retry starts it from zero.
    progress_->setValue(0);
    progress_->show();
    set_status("Downloading update...", COLORS.yellow_500);

    // Both the progress posts and the result run on the GUI thread; the dialog may be gone by then.
    QPointer<UpdateDialog> self(this);
    // Local references and a copy of the info let the worker lambda do without this, which may be
    // deleted during the download.
    shell::TaskRunner& runner = runner_;
    service::AutoUpdater& updater = updater_;
    const service::UpdateInfo info = info_;
    // Carries the result from the worker to the completion callback. It stays empty unless
    // download_update returns a path, and on_downloaded takes empty as failure.
    auto path = std::make_shared<std::optional<std::filesystem::path>>();
    runner.run(
        [&runner, &updater, info, path, self] {
            *path = updater.download_update(info, [&runner, self](int percent) {
                // The check of self belongs inside the posted function: tested on the worker, the
                // dialog could still be deleted before the bar is updated.
                runner.post([self, percent] {
                    if (self) self->progress_->setValue(percent);
                });
            });
        },
        [self, path](const std::string&) {
            if (self) self->on_downloaded(*path);
        });
}

// On success busy_ stays true, so the dialog can be neither closed nor restarted while it waits
// for the program to quit.
void UpdateDialog::on_downloaded(const std::optional<std::filesystem::path>& path) {
    if (!path) return show_failure();
    set_status("Installing update... App will restart.", COLORS.green_500);
    if (!updater_.install_update(*path)) return show_failure();
    // With this as context the timer is dropped if the dialog is destroyed first.
    QTimer::singleShot(QUIT_DELAY_MS, this, [this] { Q_EMIT restart_requested(); });
}

// Shared by a failed download and a failed install; clearing busy_ makes both reject and
// start_update work again.
void UpdateDialog::show_failure() {
    busy_ = false;
    set_status("Download failed. Please try again later.", COLORS.red_500);
    later_->setEnabled(true);
    update_->setEnabled(true);
}

}  // namespace mvx::app
