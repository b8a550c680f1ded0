#pragma once
// The two dialogs of the signals page that write signals of the user's own: one manual record
// (ManualSignalEntryDialog) or two to ten grid records for one symbol (GridEntryDialog). Their
// arithmetic and checks are in signal_entry.h; the dialogs read their inputs into it, show the
// live ratio panel or preview, and on the accept button either show the first failed check in a
// "Validation Error" box (the dialog stays open) or accept.
//
// Tests: fill the inputs through the accessors, press the accept button with a ScriptedPrompts
// installed, and read result() or get_signal()/get_signals().

#include <QDialog>
#include <optional>
#include <vector>

#include "app/screens/signal_entry.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTextEdit;

namespace mvx::app {

// The dialogs' common style: card background, labels and themed inputs.
QString signal_dialog_style();

class ManualSignalEntryDialog : public QDialog {
    Q_OBJECT
public:
    explicit ManualSignalEntryDialog(QWidget* parent = nullptr);

    // The record after the dialog was accepted; nothing after a cancel.
    std::optional<SignalRecord> get_signal() const { return signal_; }

    ManualEntry entry() const;
    RatioPanel panel() const { return panel_; }

    QComboBox* symbol_box() const { return symbol_; }
    QPushButton* buy_button() const { return buy_; }
    QPushButton* sell_button() const { return sell_; }
    QLineEdit* entry_input() const { return entry_; }
    QLineEdit* sl_input() const { return sl_; }
    QLineEdit* tp_input() const { return tp_; }
    QSlider* confidence_slider() const { return confidence_; }
    QLabel* confidence_label() const { return confidence_label_; }
    QComboBox* grade_box() const { return grade_; }
    QComboBox* timeframe_box() const { return timeframe_; }
    QLabel* ratio_label() const { return ratio_label_; }
    QLabel* pips_label() const { return pips_label_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* cancel_button() const { return cancel_; }

    void update_hints();
    void update_ratio();
    // "Add Signal": validates, then accepts.
    void validate_and_accept();

private:
    QComboBox* symbol_ = nullptr;
    QPushButton* buy_ = nullptr;
    QPushButton* sell_ = nullptr;
    QLineEdit* entry_ = nullptr;
    QLineEdit* sl_ = nullptr;
    QLineEdit* tp_ = nullptr;
    QSlider* confidence_ = nullptr;
    QLabel* confidence_label_ = nullptr;
    QComboBox* grade_ = nullptr;
    QComboBox* timeframe_ = nullptr;
    QLabel* ratio_label_ = nullptr;
    QLabel* pips_label_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* cancel_ = nullptr;
    RatioPanel panel_;
    std::optional<SignalRecord> signal_;
};

class GridEntryDialog : public QDialog {
    Q_OBJECT
public:
    explicit GridEntryDialog(QWidget* parent = nullptr);

    // The records in entry order after the dialog was accepted; empty after a cancel.
    std::vector<SignalRecord> get_signals() const { return signals_; }

    GridEntry entry() const;

    QComboBox* symbol_box() const { return symbol_; }
    QPushButton* buy_button() const { return buy_; }
    QPushButton* sell_button() const { return sell_; }
    QLineEdit* base_input() const { return base_; }
    QSpinBox* count_box() const { return count_; }
    QSpinBox* spacing_box() const { return spacing_; }
    QLineEdit* sl_input() const { return sl_; }
    QComboBox* tp_mode_box() const { return tp_mode_; }
    QLineEdit* tp_input() const { return tp_; }
    QComboBox* grade_box() const { return grade_; }
    QTextEdit* preview() const { return preview_; }
    QPushButton* create_button() const { return create_; }
    QPushButton* cancel_button() const { return cancel_; }

    void update_preview();
    // "Create {n} Entries": reads the numbers, then accepts.
    void create_entries();

private:
    QComboBox* symbol_ = nullptr;
    QPushButton* buy_ = nullptr;
    QPushButton* sell_ = nullptr;
    QLineEdit* base_ = nullptr;
    QSpinBox* count_ = nullptr;
    QSpinBox* spacing_ = nullptr;
    QLineEdit* sl_ = nullptr;
    QComboBox* tp_mode_ = nullptr;
    QLineEdit* tp_ = nullptr;
    QComboBox* grade_ = nullptr;
    QTextEdit* preview_ = nullptr;
    QPushButton* create_ = nullptr;
    QPushButton* cancel_ = nullptr;
    std::vector<SignalRecord> signals_;
};

}  // namespace mvx::app
