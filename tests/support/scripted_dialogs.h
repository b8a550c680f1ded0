#pragma once
// The dialog factory of the tests: each dialog goes to a handler that works it like a person would.

#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "app/dialog_factory.h"

namespace mvx::app {

// Each dialog that is run goes to the next handler, which may work the dialog and returns the
// result code; without a handler the dialog is rejected at once. The titles are recorded.
class ScriptedDialogs : public DialogFactory {
public:
    using Handler = std::function<int(QDialog&)>;

    void push_handler(Handler handler);
    int exec(QDialog& dialog) override;
    const std::vector<QString>& shown() const { return shown_; }

private:
    std::deque<Handler> handlers_;
    std::vector<QString> shown_;
};

// Installs a dialog factory for the lifetime of the object.
class ScopedDialogFactory {
public:
    explicit ScopedDialogFactory(std::shared_ptr<DialogFactory> f) { set_dialog_factory(std::move(f)); }
    ~ScopedDialogFactory() { set_dialog_factory(nullptr); }
    ScopedDialogFactory(const ScopedDialogFactory&) = delete;
    ScopedDialogFactory& operator=(const ScopedDialogFactory&) = delete;
};

}  // namespace mvx::app
