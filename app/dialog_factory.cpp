#include "app/dialog_factory.h"

#include <QDialog>
#include <mutex>

#include "app/screens/startup_guide_dialog.h"

namespace mvx::app {

namespace {
std::mutex g_mutex;
std::shared_ptr<DialogFactory> g_factory;
}  // namespace

int DialogFactory::exec(QDialog& dialog) { return dialog.exec(); }

std::unique_ptr<StartupGuideDialog> DialogFactory::create_startup_guide(QWidget* parent) {
    return std::make_unique<StartupGuideDialog>(parent);
}

DialogFactory& get_dialog_factory() {
    std::lock_guard lock(g_mutex);
    if (!g_factory) g_factory = std::make_shared<DialogFactory>();
    return *g_factory;
}

void set_dialog_factory(std::shared_ptr<DialogFactory> factory) {
    std::lock_guard lock(g_mutex);
    g_factory = std::move(factory);
}

}  // namespace mvx::app
