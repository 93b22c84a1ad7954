// A plot of our own, drawn with QPainter: two axes with 1-2-5 ticks, a light
// grid, and what a view puts on it: a trace of pixel columns (the least and
// the greatest value of each), a curve or points through data coordinates,
// marked points, horizontal lines (limits, a centre line) and a band. While
// the pointer is over the plot it shows the value under it; a box dragged
// while zooming is allowed zooms in, a double-click goes back. Every setter
// repaints only when what it sets changed, and the buffers are kept between
// paints, so a steady redraw allocates nothing.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/plot/ticks.h"

// One pixel column of a trace: the least and the greatest value of its
// slice of the x axis.
struct PlotColumn {
    uint32_t count = 0;  // values in the column; none: nothing drawn
    double min = 0.0, max = 0.0;
    bool breakBefore = false;  // the trace does not join the column before
    bool operator==(const PlotColumn&) const = default;
};

// A horizontal line across the plot.
struct PlotLine {
    double y = 0.0;
    QColor color;
    bool dashed = false;
    bool operator==(const PlotLine&) const = default;
};

class TPlot : public QWidget {
    Q_OBJECT
public:
    explicit TPlot(QWidget* parent = nullptr);

    // The x axis from lo to hi, linear or logarithmic (lo > 0), its title
    // and the unit its readout gives.
    void SetXAxis(double lo, double hi, bool log, const QString& title, const QString& unit);
    // The y axis over lo .. hi; nice: widened out to its ticks.
    void SetYAxis(double lo, double hi, bool nice, const QString& title, const QString& unit);

    // The trace of columns, spread evenly over the x axis's range, oldest
    // (left) first; empty: none.
    void SetColumns(std::span<const PlotColumn> columns);
    // A line through points in data coordinates, x ascending (a NaN y breaks
    // it); markers: a dot on each point too.
    void SetCurve(std::span<const QPointF> points, bool markers = false);
    // Points marked with a ring (peaks, points out of control).
    void SetMarks(std::span<const QPointF> points);
    void SetLines(std::span<const PlotLine> lines);
    // A band across the plot from low to high (a measuring range); none: no band.
    void SetBand(std::optional<std::pair<double, double>> band);

    // Pixel columns of the plot area at the screen's resolution: what a
    // trace needs to be drawn crisp.
    int Columns() const;
    // The plot area in the widget's coordinates.
    QRectF PlotArea() const;

    // A box dragged with the left button zooms in while allowed; a
    // double-click or disallowing goes back to the axes set.
    void SetZoomable(bool zoomable);
    bool Zoomed() const { return zoom_.has_value(); }
    // The x and y ranges shown (the zoom's, or the axes').
    double XLow() const, XHigh() const, YLow() const, YHigh() const;

    // What the readout shows with the pointer at pos: the x value there and
    // the value of the data under it (the column's least and greatest, or
    // the curve's nearest point), else the y value; empty outside the plot.
    QString ReadoutAt(QPointF pos) const;
    // The data coordinates at pos, and back.
    QPointF ValueAt(QPointF pos) const;
    QPointF PixelOf(QPointF value) const;

    // What is set, for those who check it.
    bool XLog() const { return x_.log; }
    const QString& XTitle() const { return x_.title; }
    const QString& YTitle() const { return y_.title; }
    const std::vector<PlotColumn>& ColumnsSet() const { return columns_; }
    const std::vector<QPointF>& CurveSet() const { return curve_; }
    const std::vector<QPointF>& MarksSet() const { return marks_; }
    const std::vector<PlotLine>& LinesSet() const { return lines_; }
    // The tick labels of the axes as drawn.
    const std::vector<QString>& XLabels() const { return x_.labels; }
    const std::vector<QString>& YLabels() const { return y_.labels; }

    // Repaints since construction (for tests that want none while nothing changes).
    uint64_t Paints() const { return paints_; }

    QSize minimumSizeHint() const override { return {320, 160}; }

signals:
    // The zoom changed (a box dragged, a double-click).
    void ZoomChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Axis {
        double lo = 0.0, hi = 1.0;
        bool log = false, nice = false;
        QString title, unit;
        // Worked out from the above and the zoom.
        zm4::plot::Ticks ticks;
        std::vector<QString> labels;
        double shownLo = 0.0, shownHi = 1.0;
        bool laidOut = false;
    };
    struct Zoom {
        double x0, x1, y0, y1;
    };
    // Ticks, labels, margins: when an axis, the zoom or the size changed;
    // the labels and margins only when the ticks changed, or force.
    void Layout(bool force = false);
    // The axis's ticks and labels worked out again; false: they stay as they were.
    static bool WorkOut(Axis& axis, std::optional<std::pair<double, double>> zoom);
    double XPixel(double x) const;
    double YPixel(double y) const;
    void DrawGrid(QPainter& p);
    void DrawColumns(QPainter& p);
    void DrawCurve(QPainter& p);
    void DrawReadout(QPainter& p);

    Axis x_, y_;
    std::optional<Zoom> zoom_;
    bool zoomable_ = false;
    QRectF area_;
    std::vector<PlotColumn> columns_;
    std::vector<QPointF> curve_;
    bool markers_ = false;
    std::vector<QPointF> marks_;
    std::vector<PlotLine> lines_;
    std::optional<std::pair<double, double>> band_;
    std::vector<QPointF> buffer_;  // the pixels of a polyline, kept between paints
    std::optional<QPointF> pointer_;
    std::optional<QPointF> dragFrom_, dragTo_;
    uint64_t paints_ = 0;
    QPixmap backdrop_;  // the ground, band, grid and labels, drawn again when they change
    bool backdropValid_ = false;
};
