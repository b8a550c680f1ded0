/*
 * Builds the whole reminder window in the constructor: a title and subtitle, a framed card with
 * the steps, then a tick box and a button below. The tick box and the button are kept as members;
 * the other widgets are left to the layouts and the dialog, which owns and deletes them. Pressing
 * the button accepts the dialog, while the title bar's close button rejects it. Neither route
 * reads or stores the tick, so a caller has to ask for it while the dialog object still exists.
 */
#include "app/screens/startup_guide_dialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/styles.h"

namespace mvx::app {

StartupGuideDialog::StartupGuideDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Getting Started - Important Reminders");
    // Setting the flags replaces the default set, so the title bar offers a close button but none
    // to minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(700, 720);
    setObjectName("startupGuide");
    setAccessibleName("Getting Started");
    setStyleSheet(QString("QDialog#startupGuide { background-color: %1; }").arg(COLORS.bg_main));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 25, 30, 25);
    layout->setSpacing(18);

    auto* title = new QLabel("Welcome to Marovintex!");
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QString("font-size: 22pt; font-weight: bold; color: %1;").arg(COLORS.green_500));
    layout->addWidget(title);

    auto* subtitle = new QLabel("Please read these important reminders before trading");
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(QString("font-size: 14px; color: %1;").arg(COLORS.text_secondary));
    layout->addWidget(subtitle);

    auto* card = new QFrame;
    card->setObjectName("algoCard");
    // QLabel is itself a QFrame, so the style names the card's object; a plain QFrame selector
    // would also draw the border round each label inside.
    card->setStyleSheet(
        QString("QFrame#algoCard { background-color: %1; border: 2px solid %2; border-radius: 12px; }")
            .arg(COLORS.bg_card, COLORS.yellow_500));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(20, 18, 20, 18);
    card_layout->setSpacing(10);

    auto* heading = new QLabel("\u26a0\ufe0f Enable Algo Trading in MT5");
    heading->setStyleSheet(QString("font-size: 16px; font-weight: bold; color: %1;").arg(COLORS.yellow_500));
    card_layout->addWidget(heading);

    const char* lines[] = {"The bot CANNOT execute trades unless Algo Trading is enabled!",
                           "",
                           "Steps to enable:",
                           "1. Open your MT5 terminal application",
                           "2. Look for the 'Algo Trading' button in the toolbar",
                           "3. Click it until the button turns GREEN",
                           "4. RED = disabled, GREEN = enabled"};
    // These labels do not wrap, so each text has to fit on one line: 700 less the outer margins of
    // 60 and the card's 40 leaves about 600 pixels.
    for (const char* line : lines) {
        auto* l = new QLabel(QString::fromUtf8(line));
        l->setStyleSheet(QString("font-size: 14px; color: %1;").arg(COLORS.text_primary));
        card_layout->addWidget(l);
    }

    auto* warning = new QLabel("\u26d4 If Algo Trading is OFF, all trade signals will FAIL!");
    warning->setWordWrap(true);
    warning->setStyleSheet(QString("font-size: 15px; font-weight: bold; color: %1;").arg(COLORS.red_500));
    card_layout->addWidget(warning);
    layout->addWidget(card);

    // Takes up the spare height, which keeps the card near the top and the tick box and button at
    // the bottom.
    layout->addStretch();

    dont_show_ = new QCheckBox("Don't show this again on startup");
    dont_show_->setStyleSheet(QString("QCheckBox { font-size: 13px; color: %1; }"
                                      "QCheckBox::indicator { width: 18px; height: 18px; }")
                                  .arg(COLORS.text_secondary));
    layout->addWidget(dont_show_, 0, Qt::AlignHCenter);

    ok_ = new QPushButton("Got it, let's trade!");
    ok_->setCursor(Qt::PointingHandCursor);
    ok_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; font-weight: bold; font-size: 15px;"
                " border: none; border-radius: 10px; padding: 12px 40px; }"
                "QPushButton:hover { background-color: %2; }")
            .arg(COLORS.green_500, COLORS.green_600));
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(ok_, 0, Qt::AlignHCenter);
}

bool StartupGuideDialog::should_not_show_again() const { return dont_show_->isChecked(); }

}  // namespace mvx::app
