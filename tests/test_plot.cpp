// The plot widget of the readings window: where its axes put their ticks
// and what they read, and the value it shows under the pointer; and the box
// around the window's labels that change on every redraw.
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "app/label_box.h"
#include "app/plot/plot.h"
#include "app/plot/ticks.h"

namespace zm4::test {
namespace {

// Every label is written with the one count of decimals that the whole axis carries, so 30 next to
// 29.99 reads "30.00". The labels are joined by single blanks, with none at either end, to compare
// against the tables below.
std::string Join(const plot::Ticks& t) {
    std::string s;
    for (double v : t.values) s += (s.empty() ? "" : " ") + plot::TickText(v, t.decimals);
    return s;
}

TEST(Ticks, AnAxisWidenedToItsTicksReadsInOneTwoFiveSteps) {
    struct Case {
        const char* name;
        double lo, hi;
        const char* labels;  // after NiceRange
    };
    // A row can be checked by counting ticks. The range 25.875 to 34.125 takes step 2: it widens
    // to 24 .. 36 and gives 7 ticks, whereas step 1 would need 25 .. 35 with 11 ticks and step 5
    // only 3, both outside the 5 to 10 allowed. Flat signals have no width to divide, so their
    // rows expect a range opened on both sides of the value.
    const Case cases[] = {
        {"millimetres about 30", 29.962, 30.019, "29.96 29.97 29.98 29.99 30.00 30.01 30.02"},
        {"small amplitudes", 0.0, 0.041, "0.00 0.01 0.02 0.03 0.04 0.05"},
        {"a decade crossed", 0.9, 1.1, "0.90 0.95 1.00 1.05 1.10"},
        {"negative only", -0.37, -0.12, "-0.40 -0.35 -0.30 -0.25 -0.20 -0.15 -0.10"},
        {"across zero, no -0", -2.3, 4.1, "-3 -2 -1 0 1 2 3 4 5"},
        {"a range of 8.25 about 30", 25.875, 34.125, "24 26 28 30 32 34 36"},
        {"counts", 1200, 98000, "0 20000 40000 60000 80000 100000"},
        {"tiny", 0.0, 3e-9,
         "0.0000000000 0.0000000005 0.0000000010 0.0000000015 0.0000000020 0.0000000025 0.0000000030"},
        {"a flat signal", 30.0, 30.0, "29.97 29.98 29.99 30.00 30.01 30.02 30.03"},
        {"flat at zero", 0.0, 0.0, "-0.0010 -0.0005 0.0000 0.0005 0.0010"},
        {"inverted", 1.0, 0.0, "0.0 0.2 0.4 0.6 0.8 1.0"},
        {"a second of time", -1.0, 0.0, "-1.0 -0.8 -0.6 -0.4 -0.2 0.0"},
        {"a minute of time", -60.0, 0.0, "-60 -50 -40 -30 -20 -10 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NiceRange widens its arguments in place, so it works on copies and the case keeps its
        // original ends for the comparison below.
        double lo = c.lo, hi = c.hi;
        const double step = plot::NiceRange(lo, hi);
        const plot::Ticks t = plot::LinearTicks(lo, hi, step);
        EXPECT_EQ(Join(t), c.labels);
        EXPECT_GE(t.values.size(), 5u);
        EXPECT_LE(t.values.size(), 10u);
        // The least and greatest of the two ends are taken because the inverted case passes 1
        // before 0 and still expects an axis rising from 0 to 1. Widening may add room but may not
        // cut off any of the range asked for.
        EXPECT_LE(lo, std::min(c.lo, c.hi));
        EXPECT_GE(hi, std::max(c.lo, c.hi));
    }
}

TEST(Ticks, EveryRangeGetsFiveToTenTicksAtOneTwoOrFiveTimesAPowerOfTen) {
    // Ranges of every width and place: the rule holds, the labels differ.
    for (double lo : {-7.3e4, -1.0, -0.0123, 0.0, 1e-7, 0.5, 29.9, 1234.0}) {
        for (double width : {1e-8, 3.3e-5, 0.011, 0.7, 2.2, 4.2, 9.9, 17.0, 1e3, 4.4e6}) {
            double a = lo, b = lo + width;
            const double step = plot::NiceRange(a, b);
            const plot::Ticks t = plot::LinearTicks(a, b, step);
            SCOPED_TRACE(std::to_string(lo) + " + " + std::to_string(width));
            // These two stop the test at once, since the checks below take the logarithm of the
            // step and compare neighbouring ticks.
            ASSERT_GE(t.values.size(), 5u);
            ASSERT_LE(t.values.size(), 10u);
            // Divides the step by its power of ten: 0.05 has a logarithm of about -1.3, floor -2,
            // and so mantissa 5. The small addition keeps a power of ten whose logarithm comes out
            // a hair low, say 0.001 just under -3, from dropping a decade and reading as 10.
            const double mantissa = t.step / std::pow(10.0, std::floor(std::log10(t.step) + 1e-9));
            EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9)
                << t.step;
            // Neighbours read apart, and no label has a decimal more than that needs.
            for (size_t i = 1; i < t.values.size(); ++i)
                EXPECT_NE(plot::TickText(t.values[i - 1], t.decimals), plot::TickText(t.values[i], t.decimals));
            // One label that ends in another digit than 0 justifies the last decimal. With step
            // 0.05 the labels 0.90 and 0.95 pass because of the 5; written as 0.900 and 0.950 they
            // would fail.
            if (t.decimals > 0) {
                bool needed = false;
                for (double v : t.values) needed |= plot::TickText(v, t.decimals).back() != '0';
                EXPECT_TRUE(needed) << Join(t);
            }
        }
    }
}

TEST(Ticks, ALogarithmicAxisHasItsDecadesWithTwoAndFiveBetween) {
    struct Case {
        double lo, hi;
        const char* labels;
    };
    // Unlike the linear axis, the range is not widened here: ticks lie inside it, ends included.
    // From 3.75 the first is 5, and 20000 is left out above 15360, while 1 to 10 keeps both its
    // ends.
    const Case cases[] = {
        {3.75, 15360, "5 10 20 50 100 200 500 1000 2000 5000 10000"},
        {0.15, 30, "0.2 0.5 1 2 5 10 20"},
        {1, 10, "1 2 5 10"},
    };
    for (const Case& c : cases) {
        const plot::Ticks t = plot::LogTicks(c.lo, c.hi);
        std::string s;
        // Decimals are chosen for each value and not for the axis, so 0.2 and 20 can stand side by
        // side without the latter becoming 20.0.
        for (double v : t.values) s += (s.empty() ? "" : " ") + plot::TickText(v, plot::LogLabelDecimals(v));
        EXPECT_EQ(s, c.labels);
    }
    EXPECT_TRUE(plot::LogTicks(0.0, 10).values.empty()) << "no logarithm of 0";
}

// Each test gets a fresh plot of a fixed size, already exposed, so that paint counts and pixel
// positions start from a known state. The plot is a member, so the application object has to exist
// before the fixture is constructed.
class PlotTest : public ::testing::Test {
protected:
    TPlot plot;
    void SetUp() override {
        plot.resize(600, 300);
        plot.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    }
};

TEST_F(PlotTest, ThePointerReadoutShowsTheValueAtAKnownPoint) {
    plot.SetXAxis(-10.0, 0.0, false, "time (s)", "s");
    plot.SetYAxis(29.0, 31.0, false, "displacement (mm)", "mm");
    // No data: the coordinates under the pointer.
    const QPointF at = plot.PixelOf({-2.5, 30.25});
    EXPECT_EQ(plot.ReadoutAt(at).toStdString(), "-2.50 s   30.250 mm");
    EXPECT_TRUE(plot.ReadoutAt(QPointF(1, 1)).isEmpty()) << "outside the plot area";

    // A trace of 100 columns: the column under the pointer, its least and greatest.
    std::vector<PlotColumn> columns(100);
    // Column c starts at 29.5 + c * 0.01 and reaches 0.002 higher, so column 50 holds 30.000 to
    // 30.002. The 100 columns share the 10 s of the axis, 0.1 s each.
    for (size_t c = 0; c < columns.size(); ++c) columns[c] = {1, 29.5 + c * 0.01, 29.5 + c * 0.01 + 0.002, false};
    // Column 75 covers -2.5 to -2.4 s. Its count of 0 has to win over the least and greatest still
    // stored in it.
    columns[75].count = 0;
    plot.SetColumns(columns);
    // Column 50 covers [-5.0, -4.9).
    EXPECT_EQ(plot.ReadoutAt(plot.PixelOf({-4.95, 30.0})).toStdString(), "-4.95 s   30.000 .. 30.002 mm");
    EXPECT_EQ(plot.ReadoutAt(plot.PixelOf({-2.45, 30.0})).toStdString(), "-2.45 s   no values");

    // A curve on a logarithmic axis: its nearest point.
    TPlot spectrum;
    spectrum.resize(600, 300);
    spectrum.SetXAxis(1.0, 1000.0, true, "frequency (Hz)", "Hz");
    spectrum.SetYAxis(0.0, 0.05, true, "amplitude (mm)", "mm");
    const std::vector<QPointF> curve = {{1, 0.001}, {10, 0.002}, {37, 0.05}, {100, 0.003}, {1000, 0.0}};
    spectrum.SetCurve(curve);
    // The pointer stands at 36 Hz and 0.01 mm, yet the readout gives the curve's own point, 37 Hz
    // with 0.05 mm.
    EXPECT_EQ(spectrum.ReadoutAt(spectrum.PixelOf({36.0, 0.01})).toStdString(), "37.0 Hz   0.0500 mm");

    // Moving the pointer shows it: the widget paints again.
    const uint64_t paints = plot.Paints();
    QMouseEvent move(QEvent::MouseMove, at, plot.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&plot, &move);
    // The paint may come only once the event loop runs, which this wait does for up to two
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return plot.Paints() > paints; }, 2000));
}

TEST_F(PlotTest, NothingIsPaintedAgainWhileNothingChanges) {
    plot.SetXAxis(-1.0, 0.0, false, "time (s)", "s");
    plot.SetYAxis(0.0, 1.0, true, "y", "");
    const std::vector<PlotColumn> columns(plot.Columns(), PlotColumn{1, 0.2, 0.4, false});
    plot.SetColumns(columns);
    // Paints still pending from the setup are done before the count is taken; a late one would
    // otherwise look like a needless repaint.
    QApplication::processEvents();
    const uint64_t paints = plot.Paints();
    // The same data again, as a redraw of a paused view sets it.
    plot.SetColumns(columns);
    plot.SetXAxis(-1.0, 0.0, false, "time (s)", "s");
    plot.SetLines(std::vector<PlotLine>{});
    QApplication::processEvents();
    EXPECT_EQ(plot.Paints(), paints);
    std::vector<PlotColumn> moved = columns;
    // A single changed value in the last column has to be enough, so a comparison by size alone
    // would fail here.
    moved.back().max = 0.5;
    plot.SetColumns(moved);
    ASSERT_TRUE(QTest::qWaitFor([&] { return plot.Paints() > paints; }, 2000));
}

TEST_F(PlotTest, ABoxDraggedWhileZoomableZoomsInAndADoubleClickGoesBack) {
    plot.SetXAxis(-10.0, 0.0, false, "time (s)", "s");
    plot.SetYAxis(0.0, 10.0, false, "y", "");
    // The spy listens from before the first drag, so the count of 1 further down also shows that
    // the ignored drag sent no signal.
    QSignalSpy zoomed(&plot, &TPlot::ZoomChanged);
    const QPoint from = plot.PixelOf({-8.0, 8.0}).toPoint(), to = plot.PixelOf({-4.0, 2.0}).toPoint();
    // Not while running: the box does nothing.
    QTest::mousePress(&plot, Qt::LeftButton, {}, from);
    QTest::mouseMove(&plot, to);
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, to);
    EXPECT_FALSE(plot.Zoomed());
    // The ignored drag left the axes as they were, so the same two pixels mark the same box again.
    plot.SetZoomable(true);
    QTest::mousePress(&plot, Qt::LeftButton, {}, from);
    QTest::mouseMove(&plot, to);
    QTest::mouseRelease(&plot, Qt::LeftButton, {}, to);
    ASSERT_TRUE(plot.Zoomed());
    EXPECT_EQ(zoomed.count(), 1);
    // The corners were rounded to whole pixels, hence the tolerances. With the widget 600 by 300,
    // a pixel stands for at least 10/600, about 0.017 s, across and 10/300, about 0.033, upwards.
    EXPECT_NEAR(plot.XLow(), -8.0, 0.05);
    EXPECT_NEAR(plot.XHigh(), -4.0, 0.05);
    EXPECT_NEAR(plot.YLow(), 2.0, 0.1);
    EXPECT_NEAR(plot.YHigh(), 8.0, 0.1);
    QTest::mouseDClick(&plot, Qt::LeftButton, {}, to);
    EXPECT_FALSE(plot.Zoomed());
    // Compared exactly: going back restores the range that was set, not one computed from pixels.
    EXPECT_EQ(plot.XLow(), -10.0);
    EXPECT_EQ(zoomed.count(), 2);
}

TEST_F(PlotTest, APlotWhoseAxesMovedDrawsAsOneGivenTheLastAxesAtOnce) {
    // The grid and labels are kept between paints: after the axes moved
    // (ticks the same, ticks new, back), the plot draws what a fresh one
    // draws with the last settings.
    const std::vector<PlotColumn> columns(plot.Columns(), PlotColumn{1, 30.1, 30.4, false});
    plot.SetColumns(columns);
    plot.SetBand(std::pair(29.0, 31.0));
    plot.SetXAxis(-10.0, 0.0, false, "time (s)", "s");
    for (auto [lo, hi] :
         {std::pair(30.0, 30.5), std::pair(30.01, 30.49), std::pair(0.0, 100.0), std::pair(29.9, 30.6)}) {
        plot.SetYAxis(lo, hi, true, "displacement (mm)", "mm");
        // An immediate repaint makes every range in the list pass through the kept grid and
        // labels; merely scheduled paints could merge into one and skip the steps between.
        plot.repaint();
    }
    // The band changes after the last axis change, so what is kept for the axes must not bring
    // back the old band.
    plot.SetBand(std::pair(29.5, 30.5));
    plot.repaint();
    TPlot fresh;
    // The same size is needed for the two pictures to be comparable pixel by pixel.
    fresh.resize(plot.size());
    fresh.SetColumns(columns);
    fresh.SetBand(std::pair(29.5, 30.5));
    fresh.SetXAxis(-10.0, 0.0, false, "time (s)", "s");
    fresh.SetYAxis(29.9, 30.6, true, "displacement (mm)", "mm");
    EXPECT_EQ(plot.YLabels(), fresh.YLabels());
    EXPECT_TRUE(plot.grab().toImage() == fresh.grab().toImage());
}

TEST(LabelBox, ANewNumberAsksNoLayoutAndAnotherLineDoes) {
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    // A colour no default palette is likely to have, so the pixel check at the end cannot match by
    // chance.
    palette.setColor(QPalette::Window, QColor(0x20, 0x80, 0x40));
    window.setPalette(palette);
    auto* label = new QLabel(QStringLiteral("latest 30.1234 mm"));
    label->setWordWrap(true);
    // The label's wish for width is ignored, so a long text wraps into more lines instead of
    // pushing the window wider.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(&window);
    auto* box = new TLabelBox(label, &window);
    layout->addWidget(box);
    // The stretch takes the spare height. Without it the box could fill the window and its height
    // would say nothing about the text.
    layout->addStretch(1);
    window.resize(400, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::processEvents();
    const int oneLine = box->height();
    // Taken after the first layout has settled, so only requests caused by the new texts count
    // from here.
    const int requests = box->Requests();
    // Numbers that change: the label shows them, the layout is left alone.
    for (const char* text : {"latest 30.1235 mm", "latest 29.9999 mm", "latest 30.12 mm"}) {
        label->setText(QString::fromLatin1(text));
        QApplication::processEvents();
        // A QLabel reports a changed size hint when its text changes; the unmoved count shows that
        // the box did not hand this on to the layout.
        EXPECT_EQ(box->Requests(), requests) << text;
        EXPECT_EQ(box->height(), oneLine);
    }
    // A text that needs more lines: the box grows to the label's height.
    QString longer;
    // Twelve copies make some 240 characters, far more than one line of a 400 pixel window holds.
    for (int i = 0; i < 12; ++i) longer += QStringLiteral("latest 30.1234 mm   ");
    label->setText(longer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->height() > oneLine; }, 2000));
    EXPECT_EQ(box->height(), label->heightForWidth(box->width()));
    // The label's geometry is relative to the box, so equality with the box's own rectangle means
    // it fills the box from corner to corner.
    EXPECT_EQ(label->geometry(), box->rect());
    // And back.
    label->setText(QStringLiteral("latest 30.1 mm"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return box->height() == oneLine; }, 2000));
    // What the box draws beneath the label is its parent's ground.
    const QImage shot = window.grab().toImage();
    // Three pixels in from the right edge at half height, where the short text, which starts at
    // the left, has no glyphs. The box is a direct child of the window, so its geometry is already
    // in the coordinates of the picture.
    const QPoint free = box->geometry().topRight() + QPoint(-3, box->height() / 2);
    EXPECT_EQ(QColor(shot.pixel(free)), QColor(0x20, 0x80, 0x40));
}

}  // namespace
}  // namespace zm4::test
