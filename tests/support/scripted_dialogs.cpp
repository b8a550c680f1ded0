/*
 * Records each dialog's title, then lets the oldest queued handler decide the result code.
 */
#include "support/scripted_dialogs.h"

#include <QDialog>

namespace mvx::app {

void ScriptedDialogs::push_handler(Handler handler) { handlers_.push_back(std::move(handler)); }

int ScriptedDialogs::exec(QDialog& dialog) {
    shown_.push_back(dialog.windowTitle());
    if (handlers_.empty()) return QDialog::Rejected;
    // Popped before the call, so a nested exec meets the next handler.
    Handler h = std::move(handlers_.front());
    handlers_.pop_front();
    return h(dialog);
}

}  // namespace mvx::app
