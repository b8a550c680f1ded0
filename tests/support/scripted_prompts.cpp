/*
 * Every prompt ends in record(), which appends it to one list under the mutex; only question()
 * also draws on the queue of answers. Nothing waits for a user, and tests read copies or counts of
 * the list, so prompts may come from another thread than the test's.
 */
#include "support/scripted_prompts.h"

namespace mvx::app {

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
    // The comparison adds 1 for a match and 0 otherwise.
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
        // The lock ends with this block because record() takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (!answers_.empty()) {
            answer = answers_.front();
            answers_.pop_front();
        }
    }
    // Stores the answer actually given, scripted or default.
    record(Kind::Question, title, text, answer);
    return answer;
}

void ScriptedPrompts::about(QWidget*, const QString& title, const QString& rich_text) {
    record(Kind::About, title, rich_text, Answer::Ok);
}

}  // namespace mvx::app
