#pragma once
// The prompt service of the tests: questions answered from a script, every prompt recorded.

#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "app/prompts.h"

namespace mvx::app {

// Answers questions from a queue (the default answer once the queue is empty) and records every
// prompt. Message boxes return at once.
class ScriptedPrompts : public Prompts {
public:
    struct Shown {
        Kind kind;
        QString title;
        QString text;
        Answer answer;
    };

    void set_next_answer(Answer answer);
    std::vector<Shown> shown() const;
    int count(Kind kind) const;
    void clear();

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    Answer question(QWidget* parent, const QString& title, const QString& text,
                    Answer default_answer) override;
    void about(QWidget* parent, const QString& title, const QString& rich_text) override;

private:
    void record(Kind kind, const QString& title, const QString& text, Answer answer);

    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Shown> shown_;
};

// Installs a prompt service for the lifetime of the object.
class ScopedPrompts {
public:
    explicit ScopedPrompts(std::shared_ptr<Prompts> prompts) { set_prompts(std::move(prompts)); }
    ~ScopedPrompts() { set_prompts(nullptr); }
    ScopedPrompts(const ScopedPrompts&) = delete;
    ScopedPrompts& operator=(const ScopedPrompts&) = delete;
};

}  // namespace mvx::app
