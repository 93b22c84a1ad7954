/*
 * Keeps the axes and data last set and turns them into pixels in two stages. Layout fixes the
 * shown ranges, the tick labels and the plot area; XPixel, YPixel and ValueAt map through these,
 * so they have to be current before anything is painted or read. paintEvent then copies a cached
 * backdrop and draws the data, the frame, the drag box and the readout over it. A change to
 * anything in the backdrop has to clear backdropValid_, since update() alone repaints from the old
 * one. A finished mouse drag becomes a zoom, which goes through Layout again.
 */
#include "app/plot/plot.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

const QColor kTrace(0x10, 0x30, 0xA0);
const QColor kGrid(0xE4, 0xE4, 0xE4);
const QColor kFrame(0x90, 0x90, 0x90);
const QColor kMarks(0xC8, 0x1E, 0x1E);
const QColor kBand(0x30, 0x90, 0x30, 0x30);
constexpr double kGap = 4.0;  // between labels, titles and the plot

QString Label(double value, int decimals) { return QString::fromStdString(zm4::plot::TickText(value, decimals)); }

// Three significant digits for a value on a logarithmic axis.
int LogDecimals(double value) {
    if (!(value > 0)) return 0;
    // 250 has its first digit in the hundreds (floor of log10 is 2) and gets no decimals; 0.05
    // gives floor -2, so four decimals: 0.0500.
    return std::max(0, 2 - static_cast<int>(std::floor(std::log10(value))));
}

template <class T>
bool Assign(std::vector<T>& to, std::span<const T> from) {
    if (std::equal(to.begin(), to.end(), from.begin(), from.end())) return false;
    to.assign(from.begin(), from.end());  // keeps its capacity when it shrinks
    return true;
}

}  // namespace

TPlot::TPlot(QWidget* parent) : QWidget(parent) {
    // Move events have to arrive with no button held, or the readout would follow the pointer only
    // during a drag.
    setMouseTracking(true);
    // Qt then does not erase the widget before a paint, so the backdrop has to cover all of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setFocusPolicy(Qt::NoFocus);
    Layout(true);
}

void TPlot::changeEvent(QEvent* event) {
    // Text of another size moves the plot area; other colours, the backdrop.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        Layout(true);
    else if (event->type() == QEvent::PaletteChange)
        backdropValid_ = false;
    QWidget::changeEvent(event);
}

void TPlot::SetXAxis(double lo, double hi, bool log, const QString& title, const QString& unit) {
    if (x_.lo == lo && x_.hi == hi && x_.log == log && x_.title == title && x_.unit == unit) return;
    // While zoomed the new limits are only stored: Layout goes on showing the zoom's range until
    // the zoom is reset.
    x_.lo = lo;
    x_.hi = hi;
    x_.log = log;
    const bool titled = x_.title != title;
    x_.title = title;
    x_.unit = unit;
    // The title is painted into the backdrop, but WorkOut compares only ranges and ticks, so a new
    // title has to force the layout. A new unit shows only in the readout and needs no more than
    // the repaint.
    Layout(titled);
    update();
}

void TPlot::SetYAxis(double lo, double hi, bool nice, const QString& title, const QString& unit) {
    if (y_.lo == lo && y_.hi == hi && y_.nice == nice && y_.title == title && y_.unit == unit) return;
    y_.lo = lo;
    y_.hi = hi;
    y_.nice = nice;
    const bool titled = y_.title != title;
    y_.title = title;
    y_.unit = unit;
    Layout(titled);
    update();
}

void TPlot::SetColumns(std::span<const PlotColumn> columns) {
    if (Assign(columns_, columns)) update();
}

void TPlot::SetCurve(std::span<const QPointF> points, bool markers) {
    // Assign has to stand first: behind the markers test it would be skipped whenever the markers
    // changed, and the new points would be lost.
    if (Assign(curve_, points) || markers != markers_) {
        markers_ = markers;
        update();
    }
}

void TPlot::SetMarks(std::span<const QPointF> points) {
    if (Assign(marks_, points)) update();
}

void TPlot::SetLines(std::span<const PlotLine> lines) {
    if (Assign(lines_, lines)) update();
}

void TPlot::SetBand(std::optional<std::pair<double, double>> band) {
    if (band == band_) return;
    band_ = band;
    backdropValid_ = false;
    update();
}

void TPlot::SetZoomable(bool zoomable) {
    zoomable_ = zoomable;
    // A drag under way is dropped whichever way the setting goes, so its release cannot zoom
    // afterwards.
    dragFrom_.reset();
    dragTo_.reset();
    if (!zoomable && zoom_) {
        zoom_.reset();
        Layout();
        update();
        emit ZoomChanged();
    }
}

double TPlot::XLow() const { return x_.shownLo; }
double TPlot::XHigh() const { return x_.shownHi; }
double TPlot::YLow() const { return y_.shownLo; }
double TPlot::YHigh() const { return y_.shownHi; }

// Rounded down to whole device pixels: a plot 412.3 wide at a ratio of 1.5 gives 618. At least 1,
// so a caller can divide by it.
int TPlot::Columns() const { return std::max(1, static_cast<int>(std::floor(area_.width() * devicePixelRatioF()))); }

QRectF TPlot::PlotArea() const { return area_; }

// Works from the zoom's range if there is one, else from the axis's own, and reports whether
// anything drawn from it changed. Layout relies on that answer to keep the backdrop.
bool TPlot::WorkOut(Axis& a, std::optional<std::pair<double, double>> zoom) {
    double lo = zoom ? zoom->first : a.lo, hi = zoom ? zoom->second : a.hi;
    zm4::plot::Ticks ticks;
    if (a.log) {
        // A logarithm needs 0 < lo < hi; the negated tests also catch NaN. Such a range is shown
        // as 1 to 10, while the axis keeps the limits it was given.
        if (!(lo > 0) || !(hi > lo)) {
            lo = 1;
            hi = 10;
        }
        ticks = zm4::plot::LogTicks(lo, hi);
    } else {
        double step = 0;
        // Only the axis's own range is rounded out to ticks. A zoom keeps the edges of the dragged
        // box, unless it is too narrow to divide.
        if (a.nice && !zoom)
            step = zm4::plot::NiceRange(lo, hi);
        else
            zm4::plot::Widen(lo, hi);
        ticks = zm4::plot::LinearTicks(lo, hi, step);
    }
    // Values that move within the same nice range leave the axis as it was:
    // its labels are not made again.
    if (a.laidOut && a.shownLo == lo && a.shownHi == hi && a.ticks.decimals == ticks.decimals &&
        a.ticks.step == ticks.step && a.ticks.values == ticks.values)
        return false;
    a.ticks = std::move(ticks);
    a.shownLo = lo;
    a.shownHi = hi;
    a.laidOut = true;
    // One label for each tick, in the same order: DrawGrid uses one index for both lists.
    a.labels.clear();
    for (double v : a.ticks.values)
        a.labels.push_back(Label(v, a.log ? zm4::plot::LogLabelDecimals(v) : a.ticks.decimals));
    return true;
}

void TPlot::Layout(bool force) {
    // Both axes are worked out before either result is tested; joined in one || expression, a
    // change in x would leave y stale.
    const bool x = WorkOut(x_, zoom_ ? std::optional(std::pair(zoom_->x0, zoom_->x1)) : std::nullopt);
    const bool y = WorkOut(y_, zoom_ ? std::optional(std::pair(zoom_->y0, zoom_->y1)) : std::nullopt);
    if (!x && !y && !force) return;
    backdropValid_ = false;
    const QFontMetricsF fm(font());
    double labelWidth = 0;
    for (const QString& l : y_.labels) labelWidth = std::max(labelWidth, fm.horizontalAdvance(l));
    const double lastX = x_.labels.empty() ? 0.0 : fm.horizontalAdvance(x_.labels.back());
    // From the widget's edge inwards: the turned title, one line high, then the widest y label,
    // with gaps around them. A line height of 15 and labels 30 wide give 4 + 15 + 4 + 30 + 4 = 57.
    const double left = kGap + fm.height() + kGap + labelWidth + kGap;
    const double bottom = kGap + fm.height() + kGap + fm.height() + kGap;
    const double top = fm.height() / 2 + kGap;
    // The last x label is centred under its tick, so half of it can reach past the right end of
    // the axis.
    const double right = std::max(lastX / 2, fm.height()) + kGap;
    area_ = QRectF(rect()).adjusted(left, top, -right, -bottom);
    // With no room left the area becomes one unit square, so the divisions by its width and height
    // in ValueAt and ReadoutAt never meet zero.
    if (area_.width() < 1 || area_.height() < 1) area_ = QRectF(rect().topLeft(), QSizeF(1, 1));
}

// On a logarithmic axis equal ratios take equal widths: with 1 to 1000 shown, 10 lies a third of
// the way across. An x of zero or below has no logarithm and is put one whole width left of the
// area, where the clip in paintEvent hides it.
double TPlot::XPixel(double x) const {
    double f;
    if (x_.log)
        f = x > 0 ? (std::log10(x) - std::log10(x_.shownLo)) / (std::log10(x_.shownHi) - std::log10(x_.shownLo)) : -1.0;
    else
        f = (x - x_.shownLo) / (x_.shownHi - x_.shownLo);
    return area_.left() + f * area_.width();
}

double TPlot::YPixel(double y) const {
    // Pixels count downwards and values upwards, so the lowest value sits at the bottom edge.
    return area_.bottom() - (y - y_.shownLo) / (y_.shownHi - y_.shownLo) * area_.height();
}

QPointF TPlot::PixelOf(QPointF value) const { return {XPixel(value.x()), YPixel(value.y())}; }

// The inverse of PixelOf for the range now shown. Nothing is clamped: a position outside the area
// gives a value beyond the axis.
QPointF TPlot::ValueAt(QPointF pos) const {
    const double fx = (pos.x() - area_.left()) / area_.width();
    const double fy = (area_.bottom() - pos.y()) / area_.height();
    double x;
    if (x_.log)
        x = std::pow(10.0, std::log10(x_.shownLo) + fx * (std::log10(x_.shownHi) - std::log10(x_.shownLo)));
    else
        x = x_.shownLo + fx * (x_.shownHi - x_.shownLo);
    return {x, y_.shownLo + fy * (y_.shownHi - y_.shownLo)};
}

QString TPlot::ReadoutAt(QPointF pos) const {
    if (!area_.contains(pos)) return {};
    const QPointF v = ValueAt(pos);
    // Two decimals finer than the tick labels: with ticks 0.5 apart, labelled to one decimal, the
    // readout gives three.
    const int xd = x_.log ? LogDecimals(v.x()) : x_.ticks.decimals + 2;
    const int yd = y_.ticks.decimals + 2;
    auto with = [](const QString& number, const QString& unit) {
        return unit.isEmpty() ? number : number + QLatin1Char(' ') + unit;
    };
    QString y;
    if (!columns_.empty()) {
        const auto n = static_cast<double>(columns_.size());
        // The same even spacing as in DrawColumns: a quarter of the way across 800 columns is
        // column 200. The right edge itself would give 800, one past the end, hence the clamp.
        const auto c = static_cast<size_t>(std::clamp((pos.x() - area_.left()) / area_.width() * n, 0.0, n - 1));
        const PlotColumn& col = columns_[c];
        if (col.count == 0)
            y = QStringLiteral("no values");
        else if (col.min == col.max)
            y = with(Label(col.min, yd), y_.unit);
        else
            y = with(Label(col.min, yd) + QStringLiteral(" .. ") + Label(col.max, yd), y_.unit);
    } else if (!curve_.empty()) {
        // The point of the curve nearest in x.
        auto it =
            std::lower_bound(curve_.begin(), curve_.end(), v.x(), [](const QPointF& p, double x) { return p.x() < x; });
        // lower_bound finds the first point at or right of the pointer, and the one before it may
        // be nearer: with points at 1 and 4 and the pointer at 2, it steps back to 1. Beyond the
        // last point it steps back to that one. A tie stays with the right-hand point.
        if (it == curve_.end() || (it != curve_.begin() && std::abs((it - 1)->x() - v.x()) < std::abs(it->x() - v.x())))
            --it;
        // Returns here because the x given is the point's own, not the pointer's.
        return with(Label(it->x(), xd), x_.unit) + QStringLiteral("   ") + with(Label(it->y(), yd), y_.unit);
    } else {
        y = with(Label(v.y(), yd), y_.unit);
    }
    return with(Label(v.x(), xd), x_.unit) + QStringLiteral("   ") + y;
}

void TPlot::resizeEvent(QResizeEvent* event) {
    // Forced, because WorkOut sees only ranges and ticks and would report no change for a new
    // size.
    Layout(true);
    QWidget::resizeEvent(event);
}

void TPlot::paintEvent(QPaintEvent*) {
    ++paints_;
    // What changes only with the axes, the band and the size (the ground,
    // the band, the grid, the labels and titles) is drawn into the backdrop
    // once and copied on each paint.
    const qreal dpr = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    // The ratio is compared as well as the size, since the same number of pixels can belong to
    // another scale. A new pixmap has undefined contents and has to be filled before it is copied.
    if (backdrop_.size() != pixels || backdrop_.devicePixelRatio() != dpr) {
        backdrop_ = QPixmap(pixels);
        backdrop_.setDevicePixelRatio(dpr);
        backdropValid_ = false;
    }
    if (!backdropValid_) {
        QPainter b(&backdrop_);
        b.setFont(font());
        b.fillRect(rect(), palette().color(QPalette::Base));
        if (band_) {
            const double top = YPixel(band_->second), bottom = YPixel(band_->first);
            // The band may reach beyond the shown range; cutting it to the area keeps it off the
            // labels.
            b.fillRect(QRectF(area_.left(), top, area_.width(), bottom - top).intersected(area_), kBand);
        }
        DrawGrid(b);
        backdropValid_ = true;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, backdrop_);
    p.save();
    // Data outside the shown range, common while zoomed, maps to pixels outside the area. The clip
    // covers lines, columns, curve and marks, and ends at the restore, before the frame is drawn.
    p.setClipRect(area_);
    for (const PlotLine& l : lines_) {
        QPen pen(l.color, 0);
        pen.setCosmetic(true);
        if (l.dashed) pen.setStyle(Qt::DashLine);
        p.setPen(pen);
        const double y = YPixel(l.y);
        p.drawLine(QPointF(area_.left(), y), QPointF(area_.right(), y));
    }
    DrawColumns(p);
    DrawCurve(p);
    if (!marks_.empty()) {
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(QPen(kMarks, 1.5));
        p.setBrush(Qt::NoBrush);
        for (const QPointF& m : marks_) p.drawEllipse(PixelOf(m), 4.5, 4.5);
    }
    p.restore();
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(kFrame);
    p.setBrush(Qt::NoBrush);
    p.drawRect(area_);
    if (dragFrom_ && dragTo_) {
        p.setPen(QPen(kTrace, 0, Qt::DashLine));
        p.setBrush(QColor(0x10, 0x30, 0xA0, 0x20));
        // A drag may run up or to the left, which gives a negative width or height until
        // normalized.
        p.drawRect(QRectF(*dragFrom_, *dragTo_).normalized());
    }
    DrawReadout(p);
}

void TPlot::DrawGrid(QPainter& p) {
    const QFontMetricsF fm(font());
    const QColor text = palette().color(QPalette::Text);
    // The grid light, behind everything.
    p.setPen(QPen(kGrid, 0));
    for (double v : x_.ticks.values) {
        // Lands in the middle of a pixel at a ratio of 1, so the thin line is not spread over two:
        // 123.4 becomes 123.5.
        const double x = std::round(XPixel(v)) + 0.5;
        p.drawLine(QPointF(x, area_.top()), QPointF(x, area_.bottom()));
    }
    for (double v : y_.ticks.values) {
        const double y = std::round(YPixel(v)) + 0.5;
        p.drawLine(QPointF(area_.left(), y), QPointF(area_.right(), y));
    }
    p.setPen(text);
    // x labels, each centred under its tick; one that would touch the one
    // before is left out (a crowded logarithmic axis).
    double freeFrom = -1e9;
    for (size_t i = 0; i < x_.ticks.values.size(); ++i) {
        const double x = XPixel(x_.ticks.values[i]);
        const double w = fm.horizontalAdvance(x_.labels[i]);
        // With labels 20 wide and a space of 4, one centred at 100 keeps the row taken up to 114;
        // the next, centred at 120, would start at 110 and is skipped. A skipped label leaves
        // freeFrom as it was.
        if (x - w / 2 < freeFrom) continue;
        p.drawText(QPointF(x - w / 2, area_.bottom() + kGap + fm.ascent()), x_.labels[i]);
        freeFrom = x + w / 2 + fm.horizontalAdvance(QLatin1Char(' '));
    }
    for (size_t i = 0; i < y_.ticks.values.size(); ++i) {
        const double y = YPixel(y_.ticks.values[i]);
        const double w = fm.horizontalAdvance(y_.labels[i]);
        p.drawText(QPointF(area_.left() - kGap - w, y + fm.ascent() / 2 - 1), y_.labels[i]);
    }
    // The titles with their units.
    p.drawText(QRectF(area_.left(), area_.bottom() + 2 * kGap + fm.height(), area_.width(), fm.height()),
               Qt::AlignHCenter | Qt::AlignTop, x_.title);
    p.save();
    p.translate(kGap, area_.center().y());
    // After the turn the painter's x runs up the screen, so the title's box is as wide as the area
    // is high.
    p.rotate(-90);
    p.drawText(QRectF(-area_.height() / 2, 0, area_.height(), fm.height()), Qt::AlignHCenter | Qt::AlignTop, y_.title);
    p.restore();
}

void TPlot::DrawColumns(QPainter& p) {
    if (columns_.empty()) return;
    // Crisp: no antialiasing, one device pixel wide.
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(kTrace, 0);
    pen.setCosmetic(true);
    p.setPen(pen);
    const double n = static_cast<double>(columns_.size());
    buffer_.clear();
    auto flush = [&] {
        // A lone column holding a single value gives two equal points; it is drawn as a dot, as a
        // line of no length might not show.
        if (buffer_.size() == 2 && buffer_[0] == buffer_[1])
            p.drawPoint(buffer_[0]);
        else if (buffer_.size() >= 2)
            p.drawPolyline(buffer_.data(), static_cast<int>(buffer_.size()));
        buffer_.clear();
    };
    for (size_t c = 0; c < columns_.size(); ++c) {
        const PlotColumn& col = columns_[c];
        // An empty column adds no points, so the line runs straight across it. To interrupt the
        // trace, breakBefore has to be set on the next column that has values.
        if (col.count == 0) continue;
        if (col.breakBefore) flush();
        const double x = area_.left() + area_.width() * (static_cast<double>(c) + 0.5) / n;
        const double lo = YPixel(col.min), hi = YPixel(col.max);
        // Alternating the order keeps the line between two columns short.
        if (buffer_.size() % 4 == 0) {
            buffer_.emplace_back(x, lo);
            buffer_.emplace_back(x, hi);
        } else {
            buffer_.emplace_back(x, hi);
            buffer_.emplace_back(x, lo);
        }
    }
    flush();
}

void TPlot::DrawCurve(QPainter& p) {
    if (curve_.empty()) return;
    p.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(kTrace, 1.2);
    p.setPen(pen);
    buffer_.clear();
    auto flush = [&] {
        // A point alone between two breaks makes no line and shows only when markers are on.
        if (buffer_.size() >= 2) p.drawPolyline(buffer_.data(), static_cast<int>(buffer_.size()));
        buffer_.clear();
    };
    for (const QPointF& v : curve_) {
        if (std::isnan(v.y()) || (x_.log && !(v.x() > 0))) {
            flush();
            continue;
        }
        buffer_.push_back(PixelOf(v));
    }
    flush();
    if (markers_) {
        p.setBrush(kTrace);
        p.setPen(Qt::NoPen);
        for (const QPointF& v : curve_)
            if (!std::isnan(v.y())) p.drawEllipse(PixelOf(v), 2.5, 2.5);
        p.setBrush(Qt::NoBrush);
    }
}

void TPlot::DrawReadout(QPainter& p) {
    if (!pointer_ || !area_.contains(*pointer_)) return;
    const QString text = ReadoutAt(*pointer_);
    if (text.isEmpty()) return;
    p.setPen(QPen(kFrame, 0, Qt::DotLine));
    p.drawLine(QPointF(pointer_->x(), area_.top()), QPointF(pointer_->x(), area_.bottom()));
    const QFontMetricsF fm(font());
    // The box starts text width + 12 left of the area's right edge and is text width + 8 wide, so
    // it ends 4 inside the edge.
    const QRectF box(area_.right() - fm.horizontalAdvance(text) - 3 * kGap, area_.top() + kGap,
                     fm.horizontalAdvance(text) + 2 * kGap, fm.height() + kGap);
    p.setPen(kFrame);
    p.setBrush(QColor(255, 255, 255, 0xE0));
    p.drawRect(box);
    p.setPen(palette().color(QPalette::Text));
    p.drawText(box, Qt::AlignCenter, text);
}

void TPlot::mouseMoveEvent(QMouseEvent* event) {
    pointer_ = event->position();
    if (dragFrom_) dragTo_ = event->position();
    update();
    QWidget::mouseMoveEvent(event);
}

void TPlot::leaveEvent(QEvent* event) {
    pointer_.reset();
    update();
    QWidget::leaveEvent(event);
}

void TPlot::mousePressEvent(QMouseEvent* event) {
    if (zoomable_ && event->button() == Qt::LeftButton && area_.contains(event->position())) {
        dragFrom_ = event->position();
        // Until the pointer moves there is no second corner, and paintEvent draws no box.
        dragTo_.reset();
    }
    QWidget::mousePressEvent(event);
}

void TPlot::mouseReleaseEvent(QMouseEvent* event) {
    if (dragFrom_ && event->button() == Qt::LeftButton) {
        // The button may be released outside the plot; the box is cut to the area so the zoom
        // stays within the range shown.
        const QRectF box = QRectF(*dragFrom_, event->position()).normalized().intersected(area_);
        dragFrom_.reset();
        dragTo_.reset();
        // A click is no box.
        if (box.width() > 4 && box.height() > 4) {
            // The bottom left corner holds the lowest x and y, the top right the highest. Both are
            // read through the ranges still shown, before Layout replaces them, so a zoom within a
            // zoom works.
            const QPointF a = ValueAt(box.bottomLeft()), b = ValueAt(box.topRight());
            zoom_ = Zoom{a.x(), b.x(), a.y(), b.y()};
            Layout();
            // Sent after Layout, so a receiver that asks for XLow() or Columns() gets the new
            // values.
            emit ZoomChanged();
        }
        update();
    }
    QWidget::mouseReleaseEvent(event);
}

void TPlot::mouseDoubleClickEvent(QMouseEvent* event) {
    // Only one zoom is kept, so this returns to the axes as set, however many boxes were dragged
    // in turn.
    if (zoom_) {
        zoom_.reset();
        Layout();
        update();
        emit ZoomChanged();
    }
    QWidget::mouseDoubleClickEvent(event);
}
