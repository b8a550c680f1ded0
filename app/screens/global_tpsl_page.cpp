/*
 * Draws a live profit chart and runs the page around it. A timer tick sums the profit of the open
 * positions, passes it to the label and the chart, and then lets the rule compare it with the
 * levels and close positions through the close command. The page owns the levels and the current
 * profit; the chart holds a reference to the page and reads both when it paints or handles the
 * mouse. A dragged line therefore travels as a signal to the page, which stores the level, updates
 * the matching input and schedules a repaint. The close command built at the end turns an
 * executor's results into one outcome.
 */
#include "app/screens/global_tpsl_page.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFont>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <exception>

#include "app/prompts.h"
#include "app/styles.h"
#include "common/logging.h"
#include "terminal/mt5_executor.h"

namespace mvx::app {

namespace {

Logger& log() { return get_logger("marovintex_app"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

QFont ui_font(int points, bool bold = false) {
    QFont f("Segoe UI", points);
    f.setBold(bold);
    return f;
}

// A label box at least as wide as its text needs in the painter's font (amounts grow, and the font
// on the machine may be wider than the one the box was sized for). It grows to the right, or to the
// left when `anchored_right`.
QRectF fitted(const QPainter& p, QRectF box, const QString& text, bool anchored_right = false) {
    // The 8 px are padding shared by both sides. The painter's current font is measured, so
    // callers set the font before they call this. With text 92 px wide, 100 px are needed: an 80
    // px box grows by 20 px, while a 120 px box comes back unchanged.
    const double needed = QFontMetricsF(p.font()).horizontalAdvance(text) + 8;
    if (needed <= box.width()) return box;
    // setLeft moves the left edge and keeps the right one, so a box near the chart's right border
    // grows inwards instead of running over the border.
    if (anchored_right)
        box.setLeft(box.right() - needed);
    else
        box.setWidth(needed);
    return box;
}

// Colours of the chart that the theme has no entry for.
constexpr const char* LINE_COLOUR = "#00d4ff";
constexpr const char* HIGH_COLOUR = "#00ff88";
constexpr const char* LOW_COLOUR = "#ff4488";
// Both fills are stored opaque; paint_history copies one and sets the alpha itself for each end of
// the gradient.
const QColor GAIN_FILL(34, 197, 94);
const QColor LOSS_FILL(239, 68, 68);
// Alpha runs from 0 to 255, so the fill fades from about 39% opacity at the top of the area to
// about 12% at the bottom.
constexpr int FILL_ALPHA_TOP = 100;
constexpr int FILL_ALPHA_BOTTOM = 30;

}  // namespace

// ---- the chart ----

GlobalTPSLSlider::GlobalTPSLSlider(const GlobalTPSLPage& page, QWidget* parent)
    : QWidget(parent), page_(page) {
    setObjectName("pnlChart");
    setMinimumSize(800, 600);
    // Without tracking, Qt sends move events only while a button is held. hover_ would then not be
    // set before a press, and mousePressEvent would have no line to pick up.
    setMouseTracking(true);
}

bool GlobalTPSLSlider::add_pnl_point(double value) {
    // The time comes from the application's clock rather than the system's, so a test that moves
    // the clock also controls which points the history accepts.
    return history_.add_pnl_point(value, get_clock().now());
}

ChartRange GlobalTPSLSlider::get_chart_range() const {
    // The app:: prefix is needed: inside this class the plain name finds the member function,
    // which hides the free function of the same name.
    return app::get_chart_range(page_.current_pnl(), page_.levels(), history_);
}

// Built afresh on each call from the widget's size, the page's levels and the history. Painting
// and mouse handling thus convert between pixels and dollars by the same rule, even after a resize
// or a new reading. Code that needs several conversions should take one mapping and reuse it, as
// paint_chart does.
ChartMapping GlobalTPSLSlider::mapping() const { return ChartMapping(width(), height(), get_chart_range()); }

void GlobalTPSLSlider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint_chart(painter);
}

// Later steps paint over earlier ones: background, axis, zero line, levels, history, current-value
// marker, time axis, titles. Pen, brush and font carry over from step to step, so a step that is
// moved or added must set those it depends on.
void GlobalTPSLSlider::paint_chart(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing, true);
    const ChartMapping m = mapping();
    const ChartRange& range = m.range();
    const QRectF area(m.left(), m.top(), m.width(), m.height());
    const QColor border(COLORS.border);

    p.fillRect(QRectF(0, 0, width(), height()), QColor(COLORS.bg_main));
    p.fillRect(area, QColor(COLORS.bg_card));
    p.setPen(QPen(border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(area);

    // Value axis with a dotted line through each label's row.
    p.setFont(ui_font(9));
    // Six rows at equal steps, both ends included. A range of -100 to 100 gives labels at -100,
    // -60, -20, 20, 60 and 100.
    for (int i = 0; i <= 5; ++i) {
        const double value = range.minimum + i * (range.maximum - range.minimum) / 5;
        const double y = m.value_to_y(value);
        // The pen is set twice in each round because the label and the dotted line use different
        // ones; the +4 lowers the text baseline so that the label sits roughly centred on its row.
        p.setPen(QColor(COLORS.text_muted));
        p.drawText(QPointF(5, y + 4), q(dollars(value, 0)));
        p.setPen(QPen(border, 1, Qt::DotLine));
        p.drawLine(QPointF(m.left(), y), QPointF(m.right(), y));
    }

    const double zero_y = m.value_to_y(0);
    p.setPen(QPen(QColor(COLORS.text_secondary), 2));
    p.drawLine(QPointF(m.left(), zero_y), QPointF(m.right(), zero_y));
    p.setFont(ui_font(10, true));
    p.drawText(QPointF(m.right() + 10, zero_y + 4), "$0");

    const TpSlLevels& levels = page_.levels();
    // A level that is switched off keeps its value but is not drawn. A hovered or dragged line is
    // drawn as active, with a larger handle and a thicker line.
    if (levels.tp_enabled)
        paint_level(p, m, levels.global_tp, COLORS.green_500,
                    hover_ == ChartLine::TP || dragging_ == ChartLine::TP,
                    q("TP: " + dollars(levels.global_tp, 0)));
    if (levels.sl_enabled)
        paint_level(p, m, levels.global_sl, COLORS.red_500,
                    hover_ == ChartLine::SL || dragging_ == ChartLine::SL,
                    q("SL: " + dollars(levels.global_sl, 0)));

    // A line needs two points, and paint_history relies on this check. With fewer readings the
    // chart still shows the levels and the current-value marker.
    if (history_.size() >= 2) paint_history(p, m);

    // Current-value marker left of the area, on the real value's row.
    const double current = page_.current_pnl();
    const double y = m.value_to_y(current);
    // Zero counts as a gain here, as it does in show_pnl and in the choice of the history fill, so
    // the marker, the label and the fill agree on the colour.
    const QColor marker(current >= 0 ? COLORS.green_500 : COLORS.red_500);
    // The tip points left, away from the area, with the base 20 px left of it. The value box below
    // starts at y - 35 and is 25 px high, so it ends at y - 10, where the triangle's upper corner
    // lies.
    const QPointF triangle[3] = {{m.left() - 35, y}, {m.left() - 20, y - 10}, {m.left() - 20, y + 10}};
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(marker);
    p.drawPolygon(triangle, 3);
    const QString value_text = q(signed_dollars(current));
    p.setFont(ui_font(9, true));
    const QRectF box = fitted(p, QRectF(m.left() - 35, y - 35, 50, 25), value_text);
    // The box is filled with the marker brush set for the triangle; only the outline is switched
    // off.
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(box, 4, 4);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, value_text);

    if (history_.size() >= 2) {
        // An exception from the time axis is logged and goes no further, so the rest of the chart
        // and the titles still appear. The titles set their own pen and font and do not depend on
        // how far the axis got.
        try {
            paint_time_axis(p, m);
        } catch (const std::exception& e) {
            log().error(std::string("Time axis error: ") + e.what());
        }
    }

    p.setPen(QColor(COLORS.text_primary));
    p.setFont(ui_font(14, true));
    p.drawText(QPointF(m.left(), 30), "P&L vs TP/SL Levels");
    p.setPen(QColor(COLORS.text_secondary));
    p.setFont(ui_font(10));
    p.drawText(QPointF(m.left(), 50), "Drag handles to adjust TP/SL | Green = HIGH | Pink = LOW");
}

void GlobalTPSLSlider::paint_level(QPainter& p, const ChartMapping& m, double level, const char* colour,
                                   bool active, const QString& label) const {
    const QColor c(colour);
    const double y = m.value_to_y(level);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(c);
    const double radius = active ? 12 : 10;
    // The handle's centre lies 20 px left of the area, outside the plotted profit, while the
    // dashed line spans the area itself.
    p.drawEllipse(QPointF(m.left() - 20, y), radius, radius);
    p.setPen(QPen(c, active ? 4 : 3, Qt::DashLine));
    p.drawLine(QPointF(m.left(), y), QPointF(m.right(), y));
    p.setFont(ui_font(11, true));
    const QRectF box = fitted(p, QRectF(m.right() + 5, y - 15, 70, 30), label);
    // The brush is still the level's colour from the handle, so the label box takes the same fill
    // without setting it again.
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(box, 6, 6);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, label);
}

void GlobalTPSLSlider::paint_history(QPainter& p, const ChartMapping& m) const {
    const std::size_t n = history_.size();
    // The buffer holds the n readings at indices 1 to n, with one extra point at each end that
    // drops to the zero line. Three readings give five points: foot, reading, reading, reading,
    // foot. The whole buffer is the filled polygon, and its middle part is the line. The buffer is
    // a mutable member, so this const method can reuse its memory between paints.
    points_.resize(n + 2);
    const double zero_y = m.value_to_y(0);
    for (std::size_t i = 0; i < n; ++i)
        points_[i + 1] = QPointF(m.point_x(i, n), m.value_to_y(history_.at(i).value));
    points_.front() = QPointF(points_[1].x(), zero_y);
    points_.back() = QPointF(points_[n].x(), zero_y);

    // The fill's only slanted edge lies under the 3 px line drawn next, so it needs no antialiasing.
    QLinearGradient gradient(0, m.top(), 0, m.bottom());
    QColor fill = page_.current_pnl() >= 0 ? GAIN_FILL : LOSS_FILL;
    fill.setAlpha(FILL_ALPHA_TOP);
    gradient.setColorAt(0, fill);
    fill.setAlpha(FILL_ALPHA_BOTTOM);
    gradient.setColorAt(1, fill);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawPolygon(points_.data(), static_cast<int>(points_.size()));
    // Smoothing must come back on before the line is drawn, as the line and everything painted
    // after it rely on it.
    p.setRenderHint(QPainter::Antialiasing, true);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(LINE_COLOUR), 3, Qt::SolidLine));
    // Starting one element in and passing n leaves out both feet, so no vertical strokes to the
    // zero line are drawn at the ends.
    p.drawPolyline(points_.data() + 1, static_cast<int>(n));

    // Session high and low: a dashed line across the area and a label box above or below it.
    p.setFont(ui_font(9, true));
    // The offset places the 20 px box clear of its line. For a line at y = 100, an offset of -25
    // gives a box from 75 to 95 above it, and an offset of 5 gives one from 105 to 125 below it.
    // The two boxes therefore stay apart even when high and low fall on the same row.
    auto extreme = [&](double value, const char* name, const char* colour, double box_offset,
                       Qt::GlobalColor text_colour) {
        const double y = m.value_to_y(value);
        const QColor c(colour);
        p.setPen(QPen(c, 2, Qt::DashLine));
        p.drawLine(QPointF(m.left(), y), QPointF(m.right(), y));
        const QString text = q(std::string(name) + ": " + dollars(value, 2));
        const QRectF box = fitted(p, QRectF(m.right() - 90, y + box_offset, 80, 20), text, true);
        p.setPen(Qt::NoPen);
        p.setBrush(c);
        p.drawRoundedRect(box, 4, 4);
        p.setPen(text_colour);
        p.drawText(box, Qt::AlignCenter, text);
    };
    if (auto high = history_.session_high_pnl()) extreme(*high, "HIGH", HIGH_COLOUR, -25, Qt::black);
    if (auto low = history_.session_low_pnl()) extreme(*low, "LOW", LOW_COLOUR, 5, Qt::white);
}

void GlobalTPSLSlider::paint_time_axis(QPainter& p, const ChartMapping& m) const {
    const TimeAxis axis = time_axis(history_);
    p.setFont(ui_font(9));
    for (std::size_t i = 0; i < axis.labels.size(); ++i) {
        // The first label sits on the left edge and the last on the right, hence the division by
        // one less than the count. Five labels over 400 px stand at 0, 100, 200, 300 and 400. The
        // cast makes this a floating-point division.
        const double x = m.left() + m.width() * static_cast<double>(i) / (axis.labels.size() - 1);
        p.setPen(QPen(QColor(COLORS.border), 1));
        p.drawLine(QPointF(x, m.bottom()), QPointF(x, m.bottom() + 8));
        p.setPen(QColor(COLORS.text_muted));
        p.drawText(QPointF(x - 25, m.bottom() + 26), q(axis.labels[i]));
    }
    p.setPen(QColor(COLORS.text_secondary));
    p.setFont(ui_font(10, true));
    p.drawText(QPointF(m.right() - 100, m.bottom() + 45),
               q("Duration: " + format_duration(axis.span_seconds)));
}

// During a drag, moves turn into level signals and hovering is not re-evaluated, so the grabbed
// line stays grabbed even when the pointer crosses the other one. Otherwise the line under the
// pointer is looked up for the cursor and the highlight.
void GlobalTPSLSlider::mouseMoveEvent(QMouseEvent* event) {
    const ChartMapping m = mapping();
    const QPointF pos = event->localPos();
    if (dragging_ != ChartLine::None && !(event->buttons() & Qt::LeftButton)) {
        // The release never arrived (a notice that opened during the drag took it): the drag ended
        // there, and the level stays where it was left instead of following the pointer.
        dragging_ = ChartLine::None;
        update();
    }
    if (dragging_ != ChartLine::None) {
        const double value = m.y_to_value(pos.y());
        // The clamps keep a take profit at or above zero and a stop loss at or below it. Dragging
        // the TP line down to a row worth -30 sends 0, so the line stops at the zero line.
        if (dragging_ == ChartLine::TP)
            Q_EMIT tp_dragged(std::max(0.0, value));
        else
            Q_EMIT sl_dragged(std::min(0.0, value));
        update();
        return;
    }
    const ChartLine line = hovered_line(m, page_.levels(), pos.x(), pos.y());
    setCursor(line == ChartLine::None ? Qt::ArrowCursor : Qt::SizeVerCursor);
    // Repainting only on a change of line keeps plain pointer movement from redrawing the whole
    // chart.
    if (line != hover_) {
        hover_ = line;
        update();
    }
}

void GlobalTPSLSlider::mousePressEvent(QMouseEvent* event) {
    // The line grabbed is the one found by the last move event; the press does no lookup of its
    // own.
    if (event->button() == Qt::LeftButton && hover_ != ChartLine::None) dragging_ = hover_;
}

void GlobalTPSLSlider::mouseReleaseEvent(QMouseEvent* event) {
    // Nothing is sent on release, because each move has already delivered its level to the page.
    if (event->button() == Qt::LeftButton) dragging_ = ChartLine::None;
}

// ---- the page ----

GlobalTPSLPage::GlobalTPSLPage(terminal::MT5Executor* executor, CloseAllCommand close_all, QWidget* parent)
    : QWidget(parent),
      executor_(executor),
      close_all_(std::move(close_all)),
      rule_(close_all_, [this](GlobalTPSLRule::Level level, double pnl, const CloseAllOutcome& outcome) {
          trigger_close_all(level, pnl, outcome);
      }) {
    setObjectName("globalTpslPage");
    // The widgets must exist before the timer starts, since a tick writes to the label and the
    // chart without checking them.
    init_ui();
    timer_ = new QTimer(this);
    timer_->setInterval(TICK_INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, &GlobalTPSLPage::update_pnl);
    timer_->start();
}

void GlobalTPSLPage::init_ui() {
    // The page needs more height than the window's default leaves it (the chart alone wants 500 px),
    // so its content scrolls instead of being squeezed over itself.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("pnlPageScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(
        QString("QScrollArea#pnlPageScroll { background: transparent; border: none; }"
                "QScrollBar:vertical { background: %1; width: 10px; margin: 0; }"
                "QScrollBar::handle:vertical { background: %2; border-radius: 5px; min-height: 30px; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }")
            .arg(COLORS.bg_main, COLORS.bg_input));
    auto* content = new QWidget;
    content->setObjectName("pnlPageContent");
    scroll->setWidget(content);
    // This has to follow setWidget, which turns on the background fill of the widget it is given.
    // Set earlier, the content would be painted opaque again.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    outer->addWidget(scroll);

    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(15);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* heading = new QLabel("P&L Chart");
    heading->setFont(ui_font(20, true));
    heading->setStyleSheet(QString("color: %1;").arg(COLORS.text_primary));
    layout->addWidget(heading);

    auto* description = new QLabel(
        "Set global profit target and stop loss for ALL open positions. When total P&L hits the line, "
        "all positions will be closed.");
    description->setWordWrap(true);
    description->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    layout->addWidget(description);

    // Control card: take-profit, the current value, stop-loss.
    auto* controls = new QFrame;
    controls->setStyleSheet(CARD_STYLE);
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(15, 15, 15, 15);

    auto level_input = [](const char* text_colour, const char* border_colour) {
        auto* input = new QDoubleSpinBox;
        // Both inputs hold amounts from zero upwards. The stop loss shows its minus sign in the
        // label beside it, and on_sl_changed turns the typed amount into a negative level.
        input->setRange(0, 10000);
        input->setSingleStep(10);
        input->setDecimals(2);
        input->setValue(0);
        input->setStyleSheet(
            QString("QDoubleSpinBox { color: %1; border: 2px solid %2; border-radius: 6px;"
                    " padding: 6px; background-color: %3; font-size: 14px; font-weight: bold; }")
                .arg(text_colour, border_colour, COLORS.bg_main));
        return input;
    };
    auto level_group = [&](QCheckBox* box, const char* prefix, QDoubleSpinBox* input, const char* colour) {
        box->setStyleSheet(
            QString("QCheckBox { color: %1; font-weight: bold; font-size: 13px; }").arg(colour));
        auto* group = new QVBoxLayout;
        group->addWidget(box);
        auto* input_row = new QHBoxLayout;
        auto* sign = new QLabel(prefix);
        sign->setStyleSheet(QString("color: %1; font-weight: bold; font-size: 14px;").arg(colour));
        input_row->addWidget(sign);
        input_row->addWidget(input, 1);
        group->addLayout(input_row);
        return group;
    };

    tp_checkbox_ = new QCheckBox("Global Take Profit");
    tp_checkbox_->setAccessibleName("Global Take Profit");
    tp_input_ = level_input(COLORS.green_500, COLORS.green_600);
    tp_input_->setAccessibleName("Take profit level");
    row->addLayout(level_group(tp_checkbox_, "$", tp_input_, COLORS.green_500), 1);

    auto* pnl_group = new QVBoxLayout;
    auto* pnl_caption = new QLabel("Current Total P&L");
    pnl_caption->setAlignment(Qt::AlignCenter);
    pnl_caption->setStyleSheet(QString("color: %1; font-size: 12px;").arg(COLORS.text_secondary));
    pnl_group->addWidget(pnl_caption);
    pnl_label_ = new QLabel("$0.00");
    pnl_label_->setObjectName("currentPnl");
    pnl_label_->setAlignment(Qt::AlignCenter);
    pnl_label_->setFont(ui_font(32, true));
    pnl_label_->setStyleSheet(QString("color: %1;").arg(COLORS.text_primary));
    pnl_group->addWidget(pnl_label_);
    // The stretch of 2 against 1 for each level group gives the profit the middle half of the
    // spare width.
    row->addLayout(pnl_group, 2);

    sl_checkbox_ = new QCheckBox("Global Stop Loss");
    sl_checkbox_->setAccessibleName("Global Stop Loss");
    sl_input_ = level_input(COLORS.red_500, COLORS.red_500);
    sl_input_->setAccessibleName("Stop loss level");
    row->addLayout(level_group(sl_checkbox_, "-$", sl_input_, COLORS.red_500), 1);
    layout->addWidget(controls);

    // Chart card.
    auto* chart_card = new QFrame;
    chart_card->setStyleSheet(CARD_STYLE);
    auto* chart_layout = new QVBoxLayout(chart_card);
    chart_layout->setContentsMargins(20, 20, 20, 20);
    chart_layout->setSpacing(15);
    auto* caption = new QLabel("Drag TP/SL Lines to Adjust Levels");
    caption->setStyleSheet(
        QString("color: %1; font-size: 14px; font-weight: bold;").arg(COLORS.text_primary));
    chart_layout->addWidget(caption);
    // The chart reads the levels and the profit from this page, so it must not outlive it. Adding
    // it to the layout makes it a descendant of the page, which then deletes it.
    chart_ = new GlobalTPSLSlider(*this);
    // Replaces the minimum height of 600 set in the chart's constructor; the minimum width of 800
    // stays.
    chart_->setMinimumHeight(500);
    // For screen readers: the chart's readings as words (kept up to date by update_pnl).
    chart_->setAccessibleName("P&L chart");
    chart_->setAccessibleDescription("No readings yet");
    chart_layout->addWidget(chart_, 1);
    auto* help = new QLabel(
        "Drag the green (TP) or red (SL) lines to adjust levels. Click 'Close All' to manually close all "
        "positions.");
    help->setWordWrap(true);
    help->setStyleSheet(QString("color: %1; font-size: 11px;").arg(COLORS.text_muted));
    chart_layout->addWidget(help);
    layout->addWidget(chart_card, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    reset_button_ = new QPushButton("Reset to Defaults");
    reset_button_->setObjectName("resetDefaultsButton");
    reset_button_->setAccessibleName("Reset to Defaults");
    reset_button_->setCursor(Qt::PointingHandCursor);
    reset_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: %2; border: none; border-radius: 8px;"
                " padding: 10px 20px; font-weight: bold; font-size: 13px; }"
                "QPushButton:hover { color: %3; }")
            .arg(COLORS.bg_input, COLORS.text_secondary, COLORS.text_primary));
    buttons->addWidget(reset_button_);
    close_all_button_ = new QPushButton("CLOSE ALL POSITIONS");
    close_all_button_->setObjectName("closeAllPositionsButton");
    close_all_button_->setAccessibleName("CLOSE ALL POSITIONS");
    close_all_button_->setCursor(Qt::PointingHandCursor);
    close_all_button_->setStyleSheet(
        QString("QPushButton { background-color: %1; color: white; border: none; border-radius: 8px;"
                " padding: 10px 24px; font-weight: bold; font-size: 14px; }"
                "QPushButton:hover { background-color: %2; }")
            .arg(COLORS.red_500, COLORS.red_600));
    buttons->addWidget(close_all_button_);
    layout->addLayout(buttons);

    // Connecting comes last, so the initial values set on the inputs above do not run the handlers
    // while the page is still being built.
    connect(tp_checkbox_, &QCheckBox::stateChanged, this, &GlobalTPSLPage::on_tp_toggle);
    connect(sl_checkbox_, &QCheckBox::stateChanged, this, &GlobalTPSLPage::on_sl_toggle);
    // valueChanged has more than one overload in Qt 5, so the double version has to be chosen
    // explicitly.
    connect(tp_input_, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &GlobalTPSLPage::on_tp_changed);
    connect(sl_input_, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
            &GlobalTPSLPage::on_sl_changed);
    connect(chart_, &GlobalTPSLSlider::tp_dragged, this, &GlobalTPSLPage::on_tp_line_dragged);
    connect(chart_, &GlobalTPSLSlider::sl_dragged, this, &GlobalTPSLPage::on_sl_line_dragged);
    connect(reset_button_, &QPushButton::clicked, this, &GlobalTPSLPage::reset_defaults);
    connect(close_all_button_, &QPushButton::clicked, this, &GlobalTPSLPage::manual_close_all);
}

void GlobalTPSLPage::on_tp_toggle(int state) {
    levels_.tp_enabled = state == Qt::Checked;
    chart_->update();
}

void GlobalTPSLPage::on_sl_toggle(int state) {
    levels_.sl_enabled = state == Qt::Checked;
    chart_->update();
}

void GlobalTPSLPage::on_tp_changed(double value) {
    levels_.global_tp = value;
    chart_->update();
}

void GlobalTPSLPage::on_sl_changed(double value) {
    // The level is stored as zero or less whatever sign comes in: typing 150 stores -150.
    levels_.global_sl = -std::fabs(value);
    chart_->update();
}

void GlobalTPSLPage::on_tp_line_dragged(double value) {
    // Clamped again although the chart already does so, because this method is public and can be
    // called without the chart.
    levels_.global_tp = std::max(0.0, value);
    // With its signals blocked, the input shows the new level but does not report it back.
    // Otherwise on_tp_changed would overwrite the level with the input's value, which is rounded
    // to two decimals: a drag to 123.456 would become 123.46.
    const QSignalBlocker quiet(tp_input_);
    tp_input_->setValue(levels_.global_tp);
    chart_->update();
}

void GlobalTPSLPage::on_sl_line_dragged(double value) {
    levels_.global_sl = std::min(0.0, value);
    const QSignalBlocker quiet(sl_input_);
    // The input shows the amount without its sign, so a level of -80 appears as 80 beside the "-$"
    // label.
    sl_input_->setValue(std::fabs(levels_.global_sl));
    chart_->update();
}

void GlobalTPSLPage::update_pnl() {
    try {
        // While disconnected the tick leaves everything as it was: the last profit stays on
        // screen, no point is recorded, the rule does not run and profit_readable_ keeps its
        // value.
        if (!executor_ || !executor_->connected()) return;
        // The floating profit is the sum over the open positions. A read that failed, or a sum that
        // is no number, is not a profit of 0: the point is skipped and everything keeps its state.
        const auto positions = executor_->read_positions();
        std::optional<double> total;
        if (positions) {
            double sum = 0.0;
            // One profit that is not a number spoils the whole sum, which the finite check below
            // then rejects. An empty list is a valid reading of 0.
            for (const auto& p : *positions) sum += p.profit;
            if (std::isfinite(sum)) total = sum;
        }
        if (!total) {
            // The warning is logged only on the change from readable to unreadable, so a long
            // outage gives one line instead of one each second. The matching info line marks the
            // recovery.
            if (profit_readable_)
                log().warning(positions
                                  ? "P&L not updated: the positions report a profit that is not a number"
                                  : "P&L not updated: the open positions could not be read");
            profit_readable_ = false;
            return;
        }
        if (!profit_readable_) log().info("P&L readings resumed");
        profit_readable_ = true;

        // This must be set before the chart and the rule are reached, since both work from
        // current_pnl_.
        current_pnl_ = *total;
        show_pnl();
        // The history may decline a point that follows too soon, and the description then stays as
        // it is. The repaint below is requested either way, because the marker shows the current
        // profit and not the last recorded point.
        if (chart_->add_pnl_point(current_pnl_))
            chart_->setAccessibleDescription(QString("%1 readings, the last %2")
                                                 .arg(chart_->history().size())
                                                 .arg(q(signed_dollars(current_pnl_))));
        chart_->update();
        // Reached only after a good reading in this tick, so an old profit never triggers a close.
        check_global_tpsl();
    } catch (const std::exception& e) {
        log().error(std::string("Error updating P&L: ") + e.what());
    }
}

void GlobalTPSLPage::show_pnl() {
    pnl_label_->setText(q(signed_dollars(current_pnl_)));
    pnl_label_->setStyleSheet(
        QString("color: %1;").arg(current_pnl_ >= 0 ? COLORS.green_500 : COLORS.red_500));
}

void GlobalTPSLPage::check_global_tpsl() { rule_.check_global_tpsl(levels_, current_pnl_); }

// The rule calls this with the outcome of its close attempt already known; the method only tells
// the user and closes nothing itself.
void GlobalTPSLPage::trigger_close_all(GlobalTPSLRule::Level level, double pnl,
                                       const CloseAllOutcome& outcome) {
    const QString reason = to_string(level);
    const QString title = QString("Global %1 Hit").arg(reason);
    QString text = QString("Global %1 has been hit!\nTotal P&L: %2\n").arg(reason, q(dollars(pnl, 2)));
    if (outcome.success) {
        get_prompts().information(this, title, text + "All positions will be closed.");
    } else {
        // The close did not go through; saying that the positions will be closed would be untrue.
        get_prompts().warning(this, title,
                              text + "Closing all positions failed: " + q(outcome.message) +
                                  "\nThe close is retried every 10 seconds while the level stays reached.");
    }
}

void GlobalTPSLPage::manual_close_all() {
    const QString text =
        "Are you sure you want to close ALL open positions?\n\nCurrent P&L: " + q(dollars(current_pnl_, 2));
    // Any answer other than Yes leaves the positions alone. The amount in the question is the one
    // from the last successful tick.
    if (get_prompts().question(this, "Close All Positions", text) != Prompts::Answer::Yes) return;
    if (!close_all_) {
        log().error("Close all positions: no close command");
        return;
    }
    // Calls the command directly, not through the rule, so the levels and their switches play no
    // part in a manual close.
    const CloseAllOutcome outcome = close_all_();
    if (outcome.success)
        log().info("Close all positions: " + outcome.message);
    else
        log().warning("Close all positions failed: " + outcome.message);
}

void GlobalTPSLPage::reset_defaults() {
    // Resetting the struct first matters because the inputs signal only when their own value
    // changes. After a drag to 0.004 the input already reads 0.00, so setValue(0) would send
    // nothing and the level would remain.
    levels_ = TpSlLevels{};
    tp_input_->setValue(0);
    sl_input_->setValue(0);
    tp_checkbox_->setChecked(false);
    sl_checkbox_->setChecked(false);
    chart_->update();
}

// ---- the close command over the executor ----

CloseAllCommand executor_close_all(terminal::MT5Executor& executor) {
    // The command keeps a reference to the executor, so the executor must outlive every copy of
    // the returned command, including those held by the page and its rule.
    return [&executor]() -> CloseAllOutcome {
        if (!executor.connected()) return {false, "Not connected"};
        const auto positions = executor.read_positions();
        if (!positions) return {false, "the open positions could not be read"};
        // Having nothing to close counts as success. Checking this first also gives meaning to the
        // empty result below: positions were just seen, so no results at all is reported as a
        // failure.
        if (positions->empty()) return {true, "no open positions"};
        const auto results = executor.close_all_positions(true);
        if (results.empty()) return {false, "the open positions could not be read"};
        int closed = 0;
        int failed = 0;
        std::string first_error;
        for (const auto& r : results) {
            if (r.success) {
                ++closed;
            } else {
                ++failed;
                // Only the first error goes into the message, to keep it short; the counts cover
                // the rest. With three results and one failure it reads "Closed 2 positions (1
                // failed): " followed by that error.
                if (first_error.empty()) first_error = r.error;
            }
        }
        std::string message =
            "Closed " + std::to_string(closed) + " positions (" + std::to_string(failed) + " failed)";
        if (failed) message += ": " + first_error;
        // A single failed close makes the whole outcome a failure, even when the other positions
        // were closed.
        return {failed == 0, message};
    };
}

}  // namespace mvx::app
