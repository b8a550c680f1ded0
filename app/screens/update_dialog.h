#pragma once
// Offers an available update and drives its download and installation: "Update Now" downloads on
// a worker (the progress bar follows), then starts the update script and asks the program to quit
// a second later (restart_requested); a failure says so and lets the user retry or close.
//
// The worker and the posts back go through a shell::TaskRunner, so tests can run the download in
// place (InlineTaskRunner) and a result that comes after the dialog is gone is dropped.

#include <QDialog>
#include <QPointer>

#include "service/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace mvx::shell {
class TaskRunner;
}

namespace mvx::app {

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int QUIT_DELAY_MS = 1000;

    UpdateDialog(service::UpdateInfo info, service::AutoUpdater& updater, shell::TaskRunner& runner,
                 QWidget* parent = nullptr);

    const service::UpdateInfo& info() const { return info_; }
    bool is_busy() const { return busy_; }

    QLabel* header_label() const { return header_; }
    QLabel* version_label() const { return version_; }
    QTextEdit* notes_box() const { return notes_; }
    QLabel* size_label() const { return size_; }  // null when the size is unknown
    QProgressBar* progress_bar() const { return progress_; }
    QLabel* status_label() const { return status_; }
    QPushButton* later_button() const { return later_; }
    QPushButton* update_button() const { return update_; }

    void start_update();

    // "Download size: 1.5 MB": bytes in MB with one decimal.
    static QString size_text(long long bytes);

Q_SIGNALS:
    // The update script runs: the program should quit now.
    void restart_requested();

public Q_SLOTS:
    // Closing is refused while a download or the install runs.
    void reject() override;

private:
    void on_downloaded(const std::optional<std::filesystem::path>& path);
    void show_failure();
    void set_status(const QString& text, const char* color);

    service::UpdateInfo info_;
    service::AutoUpdater& updater_;
    shell::TaskRunner& runner_;
    bool busy_ = false;

    QLabel* header_ = nullptr;
    QLabel* version_ = nullptr;
    QTextEdit* notes_ = nullptr;
    QLabel* size_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* later_ = nullptr;
    QPushButton* update_ = nullptr;
};

}  // namespace mvx::app
