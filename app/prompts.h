#pragma once
// Every message box and yes/no question of the program goes through one prompt service, so tests
// can answer modal questions without a person. QtPrompts shows real message boxes; ScriptedPrompts
// answers from a script and records what was asked.

#include <QString>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class QWidget;

namespace mvx::app {

class Prompts {
public:
    enum class Answer { Ok, Yes, No };
    enum class Kind { Information, Warning, Critical, Question, About };

    virtual ~Prompts() = default;
    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    // A Yes/No question; default_answer is the button that Enter presses.
    virtual Answer question(QWidget* parent, const QString& title, const QString& text,
                            Answer default_answer = Answer::No) = 0;
    // A rich-text box with the application icon and an OK button.
    virtual void about(QWidget* parent, const QString& title, const QString& rich_text) = 0;
};

class QtPrompts : public Prompts {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    Answer question(QWidget* parent, const QString& title, const QString& text,
                    Answer default_answer) override;
    void about(QWidget* parent, const QString& title, const QString& rich_text) override;
};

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

// The process-wide prompt service (QtPrompts unless a test installed another one).
Prompts& get_prompts();
void set_prompts(std::shared_ptr<Prompts> prompts);  // nullptr restores QtPrompts

// Installs a prompt service for the lifetime of the object (tests).
class ScopedPrompts {
public:
    explicit ScopedPrompts(std::shared_ptr<Prompts> prompts) { set_prompts(std::move(prompts)); }
    ~ScopedPrompts() { set_prompts(nullptr); }
    ScopedPrompts(const ScopedPrompts&) = delete;
    ScopedPrompts& operator=(const ScopedPrompts&) = delete;
};

}  // namespace mvx::app
