/*
 * Shows a centred, muted label with the given name.
 */
#include "app/screens/placeholder_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/styles.h"

namespace mvx::app {

PlaceholderPage::PlaceholderPage(const QString& name, QWidget* parent) : QWidget(parent) {
    // Works on a copy because remove() edits in place: "Tools & Logs" gives "ToolsLogsPage".
    setObjectName(QString(name).remove(' ').remove('&') + "Page");
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(name);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("font-size: 18px; color: %1;").arg(COLORS.text_muted));
    layout->addWidget(label);
}

}  // namespace mvx::app
