#pragma once
// Every message box and yes/no question of the program goes through one prompt service, so tests
// can answer modal questions without a person. QtPrompts shows real message boxes; the tests'
// ScriptedPrompts (tests/support/) answers from a script and records what was asked.

#include <QString>
#include <memory>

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

// The process-wide prompt service (QtPrompts unless a test installed another one).
Prompts& get_prompts();
void set_prompts(std::shared_ptr<Prompts> prompts);  // nullptr restores QtPrompts

}  // namespace mvx::app
