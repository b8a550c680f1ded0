#include "app/prompts.h"

#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <algorithm>
#include <cmath>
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

// The style sheet gives a message box's text a minimum width of 300 px. A fixed minimum also keeps
// the box from wrapping a longer text (it sizes itself by its minimum), so such a text was cut off at
// 300 px. The text's minimum is therefore its own width, at least 300 px, and just past the width at
// which the box wraps a text (500 px) for anything longer, so that the box wraps it.
constexpr int kMinimumTextWidth = 300;
constexpr int kWrapWidth = 500;

int natural_width(const QLabel& label) {
    const QString text = label.text();
    if (label.textFormat() == Qt::RichText ||
        (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
        QTextDocument doc;
        doc.setDefaultFont(label.font());
        doc.setHtml(text);
        return static_cast<int>(std::ceil(doc.idealWidth()));
    }
    return label.fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextExpandTabs, text).width();
}

void fit_text(QMessageBox& box) {
    box.ensurePolished();
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    if (!label) return;
    label->ensurePolished();  // the style sheet's minimum is applied here and replaced below
    label->setMinimumWidth(std::clamp(natural_width(*label) + 2, kMinimumTextWidth, kWrapWidth + 1));
}

QMessageBox::StandardButton show_box(QMessageBox::Icon icon, QWidget* parent, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    fit_text(box);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}
}  // namespace

void QtPrompts::information(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Information, parent, title, text, QMessageBox::Ok);
}

void QtPrompts::warning(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Warning, parent, title, text, QMessageBox::Ok);
}

void QtPrompts::critical(QWidget* parent, const QString& title, const QString& text) {
    show_box(QMessageBox::Critical, parent, title, text, QMessageBox::Ok);
}

Prompts::Answer QtPrompts::question(QWidget* parent, const QString& title, const QString& text,
                                    Answer default_answer) {
    const auto pressed = show_box(QMessageBox::Question, parent, title, text,
                                  QMessageBox::Yes | QMessageBox::No, to_button(default_answer));
    return pressed == QMessageBox::Yes ? Answer::Yes : Answer::No;
}

void QtPrompts::about(QWidget* parent, const QString& title, const QString& rich_text) {
    // As QMessageBox::about: the window's icon as the box's picture.
    QMessageBox box(QMessageBox::NoIcon, title, rich_text, QMessageBox::Ok, parent);
    const QIcon icon = box.windowIcon();
    box.setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
    fit_text(box);
    box.exec();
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
