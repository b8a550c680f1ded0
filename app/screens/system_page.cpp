/*
 * Lays out one card with a heading row over the log view and wires the Clear button straight to
 * the view's clear_terminal. The widgets passed in are reparented into this page when they join
 * its layouts, so Qt deletes them together with it. The terminal must not be null.
 */
#include "app/screens/system_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/screens/network_speed_monitor.h"
#include "app/styles.h"
#include "app/terminal_widget.h"

namespace mvx::app {

// Passes a null monitor on, so the row is built without one and network_monitor() gives null.
SystemPage::SystemPage(TerminalWidget* terminal, QWidget* parent) : SystemPage(terminal, nullptr, parent) {}

SystemPage::SystemPage(TerminalWidget* terminal, NetworkSpeedMonitor* network_monitor, QWidget* parent)
    : QWidget(parent), terminal_(terminal), network_monitor_(network_monitor) {
    setObjectName("systemPage");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);

    auto* card = new QFrame;
    card->setStyleSheet(CARD_STYLE);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(15, 15, 15, 15);
    layout->setSpacing(10);

    header_ = new QHBoxLayout;
    auto* title = new QLabel("System Log");
    title->setStyleSheet(
        QString("font-size: 14px; font-weight: bold; color: %1; background: transparent; border: none;")
            .arg(COLORS.text_primary));
    header_->addWidget(title);
    header_->addStretch();
    // The monitor is optional; without it the stretch leaves Clear alone at the right edge.
    if (network_monitor_) {
        header_->addWidget(network_monitor_);
        header_->addSpacing(10);
    }

    clear_ = new QPushButton("Clear");
    clear_->setObjectName("clearLogButton");
    clear_->setAccessibleName("Clear");
    clear_->setCursor(Qt::PointingHandCursor);
    clear_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 6px;"
                " padding: 6px 16px; font-weight: bold; font-size: 12px; }"
                "QPushButton:hover { background-color: %3; color: %4; }")
            .arg(COLORS.bg_input, COLORS.text_secondary, COLORS.border, COLORS.text_primary));
    header_->addWidget(clear_);
    layout->addLayout(header_);

    // The stretch factor of 1 gives the log view the height that the heading row does not use.
    layout->addWidget(terminal_, 1);
    outer->addWidget(card);

    connect(clear_, &QPushButton::clicked, terminal_, &TerminalWidget::clear_terminal);
}

}  // namespace mvx::app
