#pragma once
// A page of the navigation whose screen is not built yet: it shows only the page's name.

#include <QString>
#include <QWidget>

namespace mvx::app {

class PlaceholderPage : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPage(const QString& name, QWidget* parent = nullptr);
};

}  // namespace mvx::app
