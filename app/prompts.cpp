#include "app/prompts.h"

#include <QMessageBox>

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

void ScriptedPrompts::set_next_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
}

std::vector<ScriptedPrompts::Shown> ScriptedPrompts::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int ScriptedPrompts::count(Kind kind) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : shown_) n += s.kind == kind;
    return n;
}

void ScriptedPrompts::clear() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    shown_.clear();
}

void ScriptedPrompts::record(Kind kind, const QString& title, const QString& text, Answer answer) {
    std::lock_guard lock(mutex_);
    shown_.push_back({kind, title, text, answer});
}

void ScriptedPrompts::information(QWidget*, const QString& title, const QString& text) {
    record(Kind::Information, title, text, Answer::Ok);
}

void ScriptedPrompts::warning(QWidget*, const QString& title, const QString& text) {
    record(Kind::Warning, title, text, Answer::Ok);
}

void ScriptedPrompts::critical(QWidget*, const QString& title, const QString& text) {
    record(Kind::Critical, title, text, Answer::Ok);
}

Prompts::Answer ScriptedPrompts::question(QWidget*, const QString& title, const QString& text,
                                          Answer default_answer) {
    Answer answer = default_answer;
    {
        std::lock_guard lock(mutex_);
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
    }
    record(Kind::Question, title, text, answer);
    return answer;
}

void ScriptedPrompts::about(QWidget*, const QString& title, const QString& rich_text) {
    record(Kind::About, title, rich_text, Answer::Ok);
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
