#include "app/prompts.h"

#include <QMessageBox>
#include <mutex>

namespace mvx::app {

namespace {
std::mutex g_mutex;
std::shared_ptr<Prompts> g_prompts;

QMessageBox::StandardButton to_button(Prompts::Answer a) {
    switch (a) {
        case Prompts::Answer::Yes:
            return QMessageBox::Yes;
        case Prompts::Answer::No:
            return QMessageBox::No;
        case Prompts::Answer::Ok:
            break;
    }
    return QMessageBox::Ok;
}
}  // namespace

void QtPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtPrompts::critical(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

Prompts::Answer QtPrompts::question(QWidget* parent, const QString& title, const QString& text,
                                    Answer default_answer) {
    auto pressed = QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                         to_button(default_answer));
    return pressed == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

void QtPrompts::about(QWidget* parent, const QString& title, const QString& rich_text) {
    QMessageBox::about(parent, title, rich_text);
}

Prompts& get_prompts() {
    std::lock_guard lock(g_mutex);
    if (!g_prompts) g_prompts = std::make_shared<QtPrompts>();
    return *g_prompts;
}

void set_prompts(std::shared_ptr<Prompts> prompts) {
    std::lock_guard lock(g_mutex);
    g_prompts = std::move(prompts);
}

}  // namespace mvx::app
