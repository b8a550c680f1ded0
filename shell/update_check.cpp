/*
 * Runs an update check in two steps: the query goes to a worker through run_for, and its result
 * comes back to the GUI thread, where the log and the dialog are used.
 */
#include "shell/update_check.h"

#include <QString>

#include "service/updater.h"
#include "shell/shell.h"
#include "shell/task_runner.h"

namespace mvx::shell {

UpdateCheck::UpdateCheck(Shell& shell) : shell_(shell) {}

void UpdateCheck::check_for_updates(bool silent) {
    service::AutoUpdater* updater = shell_.services().updater;
    // Without an updater the call ends silently, even when the user asked for the check.
    if (!updater) return;
    if (!silent) shell_.view().add_log("Checking for updates...", "INFO");
    const QString current = QString::fromStdString(updater->current_version());
    run_for<service::UpdateInfo>(
        shell_.runner(), [updater] { return updater->check_for_updates(); },
        [this, silent, current](std::optional<service::UpdateInfo> info, const std::string&) {
            if (info && info->available) {
                shell_.view().add_log("Update available: v" + QString::fromStdString(info->version), "INFO");
                shell_.view().show_update_dialog(*info);
            } else if (!silent) {
                shell_.view().add_log("You're running the latest version (v" + current + ")", "SUCCESS");
            }
        });
}

}  // namespace mvx::shell
