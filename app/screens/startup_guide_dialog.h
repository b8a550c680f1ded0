#pragma once
// The reminder shown at start: algorithmic trading must be switched on in the terminal.

#include <QDialog>

class QCheckBox;
class QPushButton;

namespace mvx::app {

class StartupGuideDialog : public QDialog {
    Q_OBJECT
public:
    explicit StartupGuideDialog(QWidget* parent = nullptr);

    // Whether "Don't show this again on startup" is ticked.
    bool should_not_show_again() const;

    QCheckBox* dont_show_again_box() const { return dont_show_; }
    QPushButton* ok_button() const { return ok_; }

private:
    QCheckBox* dont_show_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace mvx::app
