// The readings window's Measure panel and Spectrum view on the offscreen
// platform. Readings reach the window's intake as the reception loop hands
// them over (form->OnReadings), at times the test chooses; every figure
// expected is worked out here from the millimetres by the plain formula.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "app/measure_panel.h"
#include "app/numbers.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "app/spectrum_view.h"
#include "measure/statistics.h"
#include "serial/clock.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

// Type 1: 30 mm +- 5 mm; a count is 5 * 1.5 / 1048575 mm.
constexpr double kCenter = 30.0, kHalfRange = 5.0;
// About 7.15e-6 mm, so rounding a value to a whole count moves it by at most 3.6e-6 mm.
constexpr double kMmPerCount = kHalfRange * 1.5 / 1048575.0;

// The centre lies at count 0x100000. For 31.2 mm: 1.2 / kMmPerCount = 167772 counts above it,
// giving 0x128F5C. MmOf turns the result back only from about 22.5 mm up, where the sum is not
// below 0.
uint32_t ReadingOf(double mm) { return static_cast<uint32_t>(std::lround((mm - kCenter) / kMmPerCount) + 0x100000); }
// Expected figures go through this and not through the millimetres first asked for: the window
// sees only whole counts, and tolerances of 1e-9 mm are far finer than one count.
double MmOf(uint32_t reading) { return kCenter + (static_cast<double>(reading) - 0x100000) * kMmPerCount; }

// Two passes in extended precision.
double Mean(const std::vector<double>& v) {
    // The 0.0L makes accumulate sum in long double; a start of 0.0 would sum in double. The list
    // must not be empty.
    return static_cast<double>(std::accumulate(v.begin(), v.end(), 0.0L) / v.size());
}
// The sample form, divided by n - 1, so it needs at least two values. For {1, 3}: m = 2, s = 2,
// result sqrt(2 / 1) = 1.414.
double SampleStdDev(const std::vector<double>& v) {
    const long double m = std::accumulate(v.begin(), v.end(), 0.0L) / v.size();
    long double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return static_cast<double>(std::sqrt(s / (v.size() - 1)));
}

// Opens the readings window for a sensor of 30 mm +- 5 mm and plays the reception loop. Feed hands
// readings over and keeps them in fed, FedMm gives any stretch of them back in millimetres to work
// out expected figures, and Shown redraws and returns the window's own figures to compare with.
class MeasureWindowTest : public FormTest {
protected:
    TReadingsWindow* window = nullptr;
    TMeasurePanel* panel = nullptr;
    std::vector<uint32_t> fed;  // every reading handed over, in order
    // Time of the last read handed over; 0 until the first Feed. It carries on from one Feed to
    // the next, so that times keep rising within a test.
    uint64_t nextNs = 0;

    void SetUp() override {
        FormTest::SetUp();
        // Centre, half range and type must agree with the constants behind ReadingOf and MmOf, or
        // the window would turn the same counts into other millimetres than the tests expect.
        form->SensorCenter = kCenter;
        form->SensorHalfRange = kHalfRange;
        form->SensorType = 1;
        form->Readings->ShowChart(false);
        window = form->Readings->Window();
        // A fatal failure in SetUp keeps googletest from running the test body, so the tests may
        // use window without checking it.
        ASSERT_NE(window, nullptr);
        window->resize(1000, 460);
        // Picks the span of 60 s that Feed's start 20 s ago relies on.
        window->SpanCombo->setCurrentIndex(2);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        panel = window->Measure;
    }

    // Hands the readings of these millimetres to the window as the loop
    // does, `rate` a second, in reads of up to 64; the first 20 s ago, so
    // that they all lie in the span of 60 s that the chart shows.
    void Feed(const std::vector<double>& mm, double rate) {
        std::vector<uint32_t> readings;
        for (double v : mm) readings.push_back(ReadingOf(v));
        // Nanoseconds that n readings take: 64 at 1000 a second are 64,000,000. Rounding once per
        // read keeps the error of each step within half a nanosecond.
        const auto step = [rate](size_t n) { return static_cast<uint64_t>(std::llround(n * 1e9 / rate)); };
        // 20 s back leaves room for the longest run here: 31000 readings at 3000 a second take
        // 10.3 s and still end in the past.
        if (nextNs == 0) nextNs = MonotonicNs() - 20'000'000'000ull;
        size_t i = 0;
        if (fed.empty()) {
            // The first read's readings all carry its time: one alone.
            form->OnReadings(readings.data(), 1, nextNs);
            i = 1;
        }
        // The time moves on before the hand-over, so each read carries the time of its last
        // reading. A first Feed of 500 goes out as 1, seven times 64, and 51.
        while (i < readings.size()) {
            const size_t n = std::min<size_t>(64, readings.size() - i);
            nextNs += step(n);
            form->OnReadings(readings.data() + i, n, nextNs);
            i += n;
        }
        // Added only after the hand-over, because the check for the first read above asks whether
        // fed is empty. Positions in fed are therefore positions in the whole run, over all calls
        // of Feed.
        fed.insert(fed.end(), readings.begin(), readings.end());
    }
    // The millimetres of fed readings [from, to), as the sensor's type reads them.
    std::vector<double> FedMm(size_t from, size_t to) const {
        std::vector<double> mm;
        for (size_t i = from; i < to; ++i) mm.push_back(MmOf(fed[i]));
        return mm;
    }
    // A steady level with a little noise.
    static std::vector<double> Level(double mm, size_t n, unsigned seed, double noise = 0.002) {
        // The seed is fixed by the caller, so a run can be repeated; different seeds give the
        // stretches of one test different noise.
        std::mt19937 gen(seed);
        std::normal_distribution<double> d(0.0, noise);
        std::vector<double> v(n);
        for (double& x : v) x = mm + d(gen);
        return v;
    }
    // Redraws first, so that the figures and the panel's labels cover what Feed has just handed
    // over and any setting just changed.
    const measure::MeasuredSpan& Shown() {
        window->Redraw();
        return window->ShownMeasured();
    }
};

TEST_F(MeasureWindowTest, ThePanelHasItsControlsNamedForScreenReaders) {
    struct Named {
        QWidget* widget;
        const char* name;
    };
    const Named named[] = {{panel->ZeroButton, "Zero"},    {panel->MasterButton, "Master..."},
                           {panel->ClearButton, "Clear"},  {panel->FilterCombo, "filter"},
                           {panel->LimitsCheck, "limits"}, {panel->LowEdit, "low"},
                           {panel->HighEdit, "high"}};
    for (const Named& n : named) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.widget->accessibleName().toStdString(), n.name);
        EXPECT_TRUE(n.widget->isVisible());
    }
    // The other tests pick filters by these texts, and the joined string checks their order as
    // well as their wording.
    QStringList filters;
    for (int i = 0; i < panel->FilterCombo->count(); ++i) filters << panel->FilterCombo->itemText(i);
    EXPECT_EQ(filters.join('|').toStdString(),
              "none|average 4|average 16|average 64|average 256|median 5|median 15|median 51");
    // An '&' in a tab's text only marks its shortcut letter, so it is taken out before comparing.
    EXPECT_EQ(window->Views->tabText(1).remove('&').toStdString(), "Spectrum");
    // The panel stands beside the chart.
    EXPECT_GT(panel->mapTo(window, QPoint(0, 0)).x(), window->Plot->mapTo(window, QPoint(0, 0)).x());
}

TEST_F(MeasureWindowTest, ZeroAndMasterReferTheNextHundredValuesAndTheRecordingStaysRaw) {
    QTemporaryDir dir;
    // Recording starts before the first Feed, so row n of the file belongs to fed[n].
    ASSERT_TRUE(form->Readings->StartRecording(dir.filePath("raw.csv")));
    Feed(Level(31.2, 500, 1), 1000);
    EXPECT_NEAR(Shown().latest, MmOf(fed.back()), 1e-9) << "no reference: the sensor's millimetres";

    // 500 readings have been fed by now, so the hundred that make the zero are fed[500] to
    // fed[599]. The 300 after them are shown against it.
    panel->ZeroButton->click();
    Feed(Level(31.2, 400, 2), 1000);
    const double zero = Mean(FedMm(500, 600));
    const measure::MeasuredSpan& s = Shown();
    EXPECT_NEAR(s.latest, MmOf(fed.back()) - zero, 1e-9);
    EXPECT_LT(std::abs(s.latest), 0.01) << "about 0";
    // The shift is what gets added to the sensor's millimetres: minus the zero, here about -31.2.
    EXPECT_NEAR(panel->RangeShift(), -zero, 1e-9);
    // The figures line follows the values shown, in its form, with p-p.
    const QString figures = window->FiguresLabel->text();
    EXPECT_TRUE(figures.startsWith("latest ")) << figures.toStdString();
    for (const char* part : {" min ", " max ", " mean ", " std dev ", " p-p ", " readings/s"})
        EXPECT_TRUE(figures.contains(part)) << part << " in " << figures.toStdString();
    EXPECT_FALSE(figures.contains(',')) << "no locale's decimal comma";

    // Master: the mean of the next hundred reads as the master piece.
    panel->AskMaster = [](std::function<void(double)> answer) { answer(12.5); };
    panel->MasterButton->click();
    Feed(Level(31.3, 300, 3), 1000);
    // 500 + 400 readings came before the click, so the hundred start at 900.
    const double master = Mean(FedMm(900, 1000));
    // The earlier zero has no part in this: the master's mean is taken from the sensor's
    // millimetres, and the new reference replaces the old one instead of adding to it.
    EXPECT_NEAR(Shown().latest, MmOf(fed.back()) - master + 12.5, 1e-9);

    panel->ClearButton->click();
    Feed(Level(31.3, 10, 4), 1000);
    EXPECT_NEAR(Shown().latest, MmOf(fed.back()), 1e-9);

    // The recording has the raw rows: the sensor's millimetres throughout.
    form->Readings->WaitForWriter();  // the file whole
    std::ifstream in(dir.filePath("raw.csv").toStdString());
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "t_s,reading,mm");
    size_t row = 0;
    while (std::getline(in, line)) {
        // Stops before fed would be read past its end, should the file have more rows than
        // readings.
        ASSERT_LT(row, fed.size());
        char hex[16];
        std::snprintf(hex, sizeof hex, "%06X", fed[row]);
        char mm[32];
        // to_chars writes a decimal point whatever the locale, with three decimals.
        const auto end = std::to_chars(mm, mm + sizeof mm, MmOf(fed[row]), std::chars_format::fixed, 3).ptr;
        // The time column is cut off at the first comma and not compared. A reading of 31.2 mm
        // must leave "128F5C,31.200".
        ASSERT_EQ(line.substr(line.find(',') + 1), std::string(hex) + "," + std::string(mm, end)) << "row " << row;
        ++row;
    }
    // The loop alone would also pass on a file that ends early; this makes sure that all 1210
    // readings were written.
    EXPECT_EQ(row, fed.size());
}

TEST_F(MeasureWindowTest, LimitsTurnTheJudgementFromOkToNgWhenTheSignalMoves) {
    // The limits set below lie 0.01 mm either side of 31.2, five times the noise of 0.002, so the
    // latest value is well within them.
    Feed(Level(31.2, 600, 5), 1000);
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(31.19);
    panel->HighEdit->setValue(31.21);
    const measure::MeasuredSpan& ok = Shown();
    EXPECT_EQ(panel->JudgementLabel->text().toStdString(), "OK");
    EXPECT_TRUE(panel->JudgementLabel->autoFillBackground());
    EXPECT_EQ(panel->JudgementLabel->palette().color(QPalette::Window).green(), 0x8C) << "on green";
    EXPECT_EQ(ok.judgement, measure::Judgement::Ok);
    // Low limit first, high limit second.
    ASSERT_EQ(window->Plot->LinesSet().size(), 2u) << "the limits drawn";
    EXPECT_EQ(window->Plot->LinesSet()[1].y, 31.21);

    // The signal moves up by 40 um: the latest value lies above.
    Feed(Level(31.24, 200, 6), 1000);
    const measure::MeasuredSpan& s = Shown();
    EXPECT_EQ(panel->JudgementLabel->text().toStdString(), "NG");
    EXPECT_EQ(s.judgement, measure::Judgement::Ng);
    EXPECT_EQ(panel->JudgementLabel->palette().color(QPalette::Window).red(), 0xC8) << "on red";

    // Counts, Cp and Cpk of the span shown (every value fed), by the formula.
    const std::vector<double> all = FedMm(0, fed.size());
    uint64_t below = 0, within = 0, above = 0;
    // The conditional picks the counter itself, which ++ then raises. A value equal to a limit
    // counts as within.
    for (double v : all) ++(v < 31.19 ? below : v > 31.21 ? above : within);
    ASSERT_EQ(s.count, all.size());
    EXPECT_EQ(s.below, below);
    EXPECT_EQ(s.within, within);
    EXPECT_EQ(s.above, above);
    // With 600 values near 31.20 and 200 near 31.24, the mean is about 31.21 and sigma about
    // 0.0174. Cp then comes to about 0.02 / 0.105 = 0.19, and Cpk to about 0, the mean lying close
    // to the high limit.
    const double mean = Mean(all), sigma = SampleStdDev(all);
    EXPECT_NEAR(s.mean, mean, 1e-9);
    EXPECT_NEAR(s.stddev, sigma, 1e-9);
    const auto [lo, hi] = std::minmax_element(all.begin(), all.end());
    EXPECT_NEAR(s.pp, *hi - *lo, 1e-12);
    ASSERT_TRUE(s.cp && s.cpk);
    EXPECT_NEAR(*s.cp, 0.02 / (6 * sigma), 1e-6);
    // Cpk takes the nearer limit, so it falls as the mean leaves the middle, while Cp depends only
    // on the spread.
    EXPECT_NEAR(*s.cpk, std::min(31.21 - mean, mean - 31.19) / (3 * sigma), 1e-6);
    const QString counts = panel->CountsLabel->text();
    EXPECT_TRUE(counts.contains(QStringLiteral("above %1").arg(above))) << counts.toStdString();
    EXPECT_TRUE(counts.contains(QStringLiteral("Cpk ") + FixedText(*s.cpk, 2))) << counts.toStdString();

    // Limits off: no judgement, no lines.
    panel->LimitsCheck->setChecked(false);
    window->Redraw();
    EXPECT_TRUE(panel->JudgementLabel->text().isEmpty());
    EXPECT_TRUE(window->Plot->LinesSet().empty());
}

// The figures of a long span come from those of its blocks.
TEST(StatisticsMerge, PartsMergedEqualTheWholeByTheFormula) {
    std::mt19937 gen(9);
    std::normal_distribution<double> d(0.0, 0.003);
    std::vector<double> all;
    // Values near 250 have squares near 62500, where doubles lie 7e-12 apart. A deviation got from
    // the difference of such squares would hardly keep within the 1e-12 asked for below.
    for (int i = 0; i < 20000; ++i) all.push_back(250.0 + 0.5 * std::sin(i * 1e-3) + d(gen));
    // Parts of every kind: empty, one value, two, many.
    const size_t cuts[] = {0, 0, 1, 3, 4096, 4097, 12000, all.size()};
    zm4::measure::Statistics merged;
    // Eight cuts make seven parts, of 0, 1, 2, 4093, 1, 7903 and 8000 values. The first merge is
    // of empty with empty, the second of one value into empty.
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
        zm4::measure::Statistics part;
        for (size_t i = cuts[k]; i < cuts[k + 1]; ++i) part.Add(all[i]);
        merged.Merge(part);
    }
    EXPECT_EQ(merged.Count(), all.size());
    EXPECT_NEAR(merged.Mean(), Mean(all), 1e-12);
    ASSERT_TRUE(merged.StdDev());
    EXPECT_NEAR(*merged.StdDev(), SampleStdDev(all), 1e-12);
    // Compared exactly: the smallest and largest are values picked from the list, with no
    // arithmetic that could round.
    EXPECT_EQ(merged.Min(), *std::min_element(all.begin(), all.end()));
    EXPECT_EQ(merged.Max(), *std::max_element(all.begin(), all.end()));
}

TEST_F(MeasureWindowTest, ALongSpanHasTheFiguresOfAllItsValues) {
    // More than a few blocks of values, a limit crossed now and then.
    std::vector<double> mm = Level(31.0, 30000, 10, 0.004);
    Feed(mm, 3000);
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(30.995);
    panel->HighEdit->setValue(31.005);
    window->Redraw();  // the blocks kept
    // These come after the redraw, so the figures checked must join what was kept for the first
    // 30000 values with 1000 new ones. The limits stay as they were, so counts already kept still
    // hold.
    Feed(Level(31.001, 1000, 11, 0.004), 3000);
    const measure::MeasuredSpan& s = Shown();
    const std::vector<double> all = FedMm(0, fed.size());
    uint64_t below = 0, within = 0, above = 0;
    for (double v : all) ++(v < 30.995 ? below : v > 31.005 ? above : within);
    ASSERT_EQ(s.count, all.size());
    EXPECT_EQ(s.below, below);
    EXPECT_EQ(s.within, within);
    EXPECT_EQ(s.above, above);
    EXPECT_NEAR(s.mean, Mean(all), 1e-10);
    EXPECT_NEAR(s.stddev, SampleStdDev(all), 1e-10);
    EXPECT_NEAR(s.latest, all.back(), 1e-12);
}

TEST_F(MeasureWindowTest, TheChartDrawsTheFilteredValues) {
    Feed(Level(31.0, 100, 7), 1000);
    // Values shown before the change stay as they were; the filter works only on those that
    // follow. That is why the count below is 100 + 40 - 4 = 136.
    panel->FilterCombo->setCurrentIndex(panel->FilterCombo->findText("median 5"));
    // A spike among the next values: the median of five leaves it out.
    std::vector<double> next = Level(31.0, 40, 8);
    next[20] = 33.0;
    Feed(next, 1000);
    const measure::MeasuredSpan& s = Shown();
    // The first output comes with the fifth value after the change.
    EXPECT_EQ(s.count, 100u + 40u - 4u);
    std::vector<double> last = FedMm(fed.size() - 5, fed.size());
    std::sort(last.begin(), last.end());
    // The middle one of five sorted values. The spike is twentieth from the end, so it is not
    // among these five.
    EXPECT_NEAR(s.latest, last[2], 1e-12);
    EXPECT_LT(s.max, 31.1) << "the spike is filtered out";
    // The trace draws the values shown, not the raw readings.
    for (const PlotColumn& c : window->Plot->ColumnsSet()) {
        // A column without values has no maximum to compare.
        if (c.count == 0) continue;
        EXPECT_LT(c.max, 31.1);
    }
}

TEST_F(MeasureWindowTest, TheSpectrumViewShowsTheLargestPeaksAndFreezesWithPause) {
    window->Views->setCurrentWidget(window->Spectrum);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // At 4096 readings a second this gives bins of 0.5 Hz: 300 Hz is bin 600 exactly, 712.3 Hz
    // falls at 1424.6. The 12000 readings fed are more than the 8192 needed.
    ASSERT_EQ(window->Spectrum->Size(), 8192u);
    // 4096 readings a second: 300 Hz on a bin, 712.3 Hz between bins.
    constexpr double rate = 4096;
    std::vector<double> mm(12000);
    for (size_t i = 0; i < mm.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        mm[i] = 31.0 + 0.05 * std::sin(2 * std::numbers::pi * 300 * t) +
                0.02 * std::sin(2 * std::numbers::pi * 712.3 * t + 0.4);
    }
    Feed(mm, rate);
    const uint64_t before = window->Spectrum->Computations();
    // qWaitFor runs the event loop while it waits, which lets the view's work go on; it gives up
    // after 5 s.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Spectrum->Computations() > before; }, 5000));
    EXPECT_NEAR(window->Spectrum->SampleRate(), rate, rate * 1e-6);
    const std::vector<SpectrumPeak>& peaks = window->Spectrum->ShownPeaks();
    ASSERT_GE(peaks.size(), 2u);
    const double bin = rate / 8192;
    // Within 0.125 Hz, a quarter of a bin. For 712.3 Hz the nearest bin is 712.5, which is 0.2
    // off, so a peak must be placed between bins to pass.
    EXPECT_NEAR(peaks[0].hz, 300.0, bin / 4);
    EXPECT_NEAR(peaks[0].amplitude, 0.05, 0.05 * 0.02);
    EXPECT_NEAR(peaks[1].hz, 712.3, bin / 4);
    EXPECT_NEAR(peaks[1].amplitude, 0.02, 0.02 * 0.02);
    // As text, largest first.
    const QStringList lines = window->Spectrum->PeaksLabel->text().split('\n');
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0].toStdString(), "300.0 Hz  0.050 mm");
    EXPECT_EQ(lines[1].toStdString(), "712.3 Hz  0.020 mm");
    EXPECT_EQ(window->Spectrum->Plot->MarksSet().size(), peaks.size());

    // Paused, the view keeps what it showed while other readings come.
    window->SetPaused(true);
    const QString shown = window->Spectrum->PeaksLabel->text();
    const uint64_t computed = window->Spectrum->Computations();
    // More than 8192 readings, so after the pause the spectrum is taken from these alone and holds
    // nothing of the two sines. 30.0 mm is exactly count 0x100000, so rounding adds nothing
    // either.
    Feed(std::vector<double>(9000, 30.0), rate);
    // Asks for a new spectrum at once, without waiting for the view's own time. Being paused, it
    // must not compute one.
    emit window->Spectrum->Due();
    EXPECT_EQ(window->Spectrum->Computations(), computed);
    EXPECT_EQ(window->Spectrum->PeaksLabel->text(), shown);
    window->SetPaused(false);
    emit window->Spectrum->Due();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Spectrum->Computations() > computed; }, 5000));
    // A constant level may give no peaks at all, or at most one too small to matter.
    EXPECT_TRUE(window->Spectrum->ShownPeaks().empty() || window->Spectrum->ShownPeaks()[0].amplitude < 1e-5);
}

TEST_F(MeasureWindowTest, SmallAmplitudesReadInMicrometresOnALogarithmicAxis) {
    window->Views->setCurrentWidget(window->Spectrum);
    // 1024 values at 2048 a second make bins of 2 Hz, so 50 Hz is bin 25.
    window->Spectrum->SizeCombo->setCurrentIndex(window->Spectrum->SizeCombo->findText("1024"));
    window->Spectrum->AxisCombo->setCurrentIndex(1);
    constexpr double rate = 2048;
    std::vector<double> mm(3000);
    for (size_t i = 0; i < mm.size(); ++i) mm[i] = 30.0 + 0.004 * std::sin(2 * std::numbers::pi * 50 * i / rate);
    Feed(mm, rate);
    emit window->Spectrum->Due();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Spectrum->Computations() > 0; }, 5000));
    ASSERT_FALSE(window->Spectrum->ShownPeaks().empty());
    const QString first = window->Spectrum->PeaksLabel->text().split('\n')[0];
    // 0.004 mm would show as little more than one digit in the millimetre form "0.050 mm"; small
    // amplitudes change to micrometres with two decimals.
    EXPECT_EQ(first.toStdString(), "50.0 Hz  4.00 \u00B5m");
    EXPECT_TRUE(window->Spectrum->Plot->XLog());
    EXPECT_TRUE(window->Spectrum->Plot->YTitle().contains(QString::fromUtf8("\u00B5m")));
}

TEST_F(MeasureWindowTest, TheJudgementFollowsTheReadingsWhileTheWindowIsHidden) {
    Feed(Level(31.2, 300, 20), 1000);
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(31.19);
    panel->HighEdit->setValue(31.21);
    Shown();
    EXPECT_EQ(panel->JudgementLabel->text().toStdString(), "OK");
    // The series is asked directly from here on, because the window's labels are brought up to
    // date by drawing, which stops while it is hidden.
    measure::MeasuredSeries& series = *form->Readings->Series();
    window->hide();
    // The readings go on while nothing draws: the judgement moves with them.
    Feed(Level(31.25, 50, 21), 1000);
    EXPECT_EQ(series.LatestJudgement(), measure::Judgement::Ng);
    EXPECT_NEAR(*series.Latest(), MmOf(fed.back()), 1e-9);
    Feed(Level(31.2, 50, 22), 1000);
    EXPECT_EQ(series.LatestJudgement(), measure::Judgement::Ok);
    Feed(Level(31.18, 50, 23), 1000);
    EXPECT_EQ(series.LatestJudgement(), measure::Judgement::Ng);
    // Shown again, the window shows it at once.
    form->Readings->ShowChart(false);
    // Nothing redraws by hand in between: ShowChart itself must bring the label up to the last
    // judgement.
    EXPECT_EQ(panel->JudgementLabel->text().toStdString(), "NG");
}

TEST_F(MeasureWindowTest, MasterReadsACommaOrAPointAndRefusesAnythingElseVisibly) {
    struct Case {
        const char* typed;
        bool taken;
        double mm;
        const char* message;  // a part of it; empty: none shown
    };
    // A comma or a point may mark the decimals, but a number with both is refused and not guessed
    // at. 1e999 is beyond the range of a double. The range is 30 +- 5 mm: -2 and 50 lie outside
    // it, which brings a message but does not stop them from being taken.
    const Case cases[] = {
        {"30,5", true, 30.5, ""},
        {"30.5", true, 30.5, ""},
        {" 31.25 ", true, 31.25, ""},
        {"-2", true, -2.0, "outside the sensor's measuring range"},
        {"50", true, 50.0, "outside the sensor's measuring range, 25.000 to 35.000 mm"},
        {"30,5x", false, 0, "not a number"},
        {"3.000,5", false, 0, "not a number"},
        {"1,234.5", false, 0, "not a number"},
        {"nan", false, 0, "not a number"},
        {"inf", false, 0, "not a number"},
        {"-inf", false, 0, "not a number"},
        {"1e999", false, 0, "not a number"},
        {"", false, 0, ""},
    };
    Feed(Level(31.2, 100, 30), 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        panel->MasterButton->click();
        // AskMaster is left alone here, so the click opens the panel's own dialog, and returns
        // while it is still open.
        TMasterDialog* dialog = panel->MasterDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(dialog->isVisible());
        dialog->Edit->setText(QString::fromUtf8(c.typed));
        EXPECT_EQ(dialog->OkButton->isEnabled(), c.taken) << "OK greyed for what is no number";
        EXPECT_EQ(dialog->Message->isVisibleTo(dialog), *c.message != '\0');
        EXPECT_TRUE(dialog->Message->text().contains(QString::fromUtf8(c.message)))
            << dialog->Message->text().toStdString();
        if (!c.taken) {
            dialog->reject();
            continue;
        }
        dialog->OkButton->click();
        // The dialog goes away only once events have run. Waiting for it makes sure that the next
        // round gets a new one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->MasterDialog() == nullptr; }, 2000));
        // The mean of the next hundred reads as the value typed.
        const size_t from = fed.size();
        Feed(Level(31.2, 100, 31), 1000);
        const std::vector<double> next = FedMm(from, fed.size());
        // Typing 30.5 with a mean of 31.2 gives a shift of -0.7. Each round takes a new hundred,
        // so the shift of the round before must not carry over.
        EXPECT_NEAR(panel->RangeShift(), c.mm - Mean(next), 1e-9);
    }
}

TEST_F(MeasureWindowTest, TheLimitFieldsFollowTheCheckBoxFromTheStartAndTakeOnlyNumbers) {
    EXPECT_FALSE(panel->LimitsCheck->isChecked());
    EXPECT_FALSE(panel->LowEdit->isEnabled()) << "before limits is ticked";
    EXPECT_FALSE(panel->HighEdit->isEnabled());
    panel->LimitsCheck->setChecked(true);
    EXPECT_TRUE(panel->LowEdit->isEnabled());
    panel->HighEdit->setValue(31.5);
    EXPECT_TRUE(panel->HighEdit->isEnabled()) << "a value typed leaves them as the box says";
    panel->LimitsCheck->setChecked(false);
    EXPECT_FALSE(panel->LowEdit->isEnabled());
    EXPECT_FALSE(panel->HighEdit->isEnabled());

    // What is not a finite number is not taken.
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(31.0);
    for (const char* typed : {"nan", "inf", "-inf"}) {
        SCOPED_TRACE(typed);
        panel->LowEdit->setFocus();
        panel->LowEdit->selectAll();
        // Real key presses, since setValue would pass by the field's check of typed text. Return
        // ends the input, and the field must then hold 31.0 as before.
        QTest::keyClicks(panel->LowEdit, QString::fromLatin1(typed));
        QTest::keyClick(panel->LowEdit, Qt::Key_Return);
        EXPECT_TRUE(std::isfinite(panel->LowEdit->value()));
        EXPECT_EQ(panel->LowEdit->value(), 31.0);
        // The series must keep its limit too: a field that looks right is not enough if the
        // judgement used another value.
        ASSERT_TRUE(form->Readings->Series()->limits());
        EXPECT_EQ(form->Readings->Series()->limits()->low, 31.0);
    }
}

TEST_F(MeasureWindowTest, ReadingsPerSecondCountOverTheTimeTheReadingsSpan) {
    // 3 s of readings in the span of 60 s.
    Feed(Level(31.2, 3000, 40), 1000);
    window->Redraw();
    // 3000 readings lie over about 3 s. Divided by the chart's span of 60 s they would read as 50
    // a second.
    EXPECT_TRUE(window->FiguresLabel->text().contains(" 1000 readings/s"))
        << window->FiguresLabel->text().toStdString();
    EXPECT_NEAR(window->ShownMeasured().perSecond, 1000.0, 1.0);
}

TEST_F(MeasureWindowTest, TheWindowKeepsItsWidthWhenTheFiguresLineGrows) {
    window->resize(760, 460);
    QApplication::processEvents();
    const int width = window->width();
    // Long figures: far from 0 with a wide spread, many readings.
    std::vector<double> wide = Level(-2000.0, 4000, 41, 500.0);
    Feed(wide, 3000);
    window->Redraw();
    QApplication::processEvents();
    // Makes sure the text really is long; with a short one the width checks below would prove
    // nothing.
    EXPECT_GT(window->FiguresLabel->fontMetrics().horizontalAdvance(window->FiguresLabel->text()), 500);
    EXPECT_EQ(window->width(), width);
    // The smallest width the layout asks for must not grow with the text either, or the window
    // would be pushed wider.
    EXPECT_LE(window->minimumSizeHint().width(), width);
}

TEST_F(MeasureWindowTest, CpkOfAProcessCentredOnAZeroWidthToleranceReadsZero) {
    // Values either side of 31.2 by the same amount: the mean lies on the
    // limits, within a count.
    std::vector<double> mm;
    // Both values are rounded to counts, so their mean can miss 31.2 by up to 3.6e-6 mm. With a
    // sigma of 0.005 that makes a Cpk of at most about 0.00024 either way, well under the 0.005
    // allowed.
    for (int i = 0; i < 400; ++i) mm.push_back(i % 2 ? 31.195 : 31.205);
    Feed(mm, 1000);
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(31.2);
    panel->HighEdit->setValue(31.2);
    const measure::MeasuredSpan& s = Shown();
    ASSERT_TRUE(s.cpk);
    EXPECT_LT(std::abs(*s.cpk), 0.005);
    const QString counts = panel->CountsLabel->text();
    EXPECT_TRUE(counts.contains("Cp 0.00   Cpk 0.00")) << counts.toStdString();
    // A tiny negative Cpk rounds to nothing at two decimals and must then be written without its
    // minus sign.
    EXPECT_FALSE(counts.contains("-0")) << counts.toStdString();
}

TEST_F(MeasureWindowTest, AScreenReaderHearsTheJudgementAndThePeaks) {
    // Asks Qt for the name a screen reader would get. A widget without an accessible interface
    // gives "(none)", so the comparison fails with a readable text.
    auto spoken = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a ? a->text(QAccessible::Name).toStdString() : std::string("(none)");
    };
    Feed(Level(31.2, 300, 50), 1000);
    panel->LimitsCheck->setChecked(true);
    panel->LowEdit->setValue(31.19);
    panel->HighEdit->setValue(31.21);
    Shown();
    EXPECT_EQ(spoken(panel->JudgementLabel), "judgement: OK");
    // Ten readings are enough: the judgement goes by the latest value, not by the mean of the
    // span.
    Feed(Level(31.3, 10, 51), 1000);
    Shown();
    EXPECT_EQ(spoken(panel->JudgementLabel), "judgement: NG");

    // The peaks: the text itself, each peak.
    window->Views->setCurrentWidget(window->Spectrum);
    // Bins of 2 Hz again, with 100 Hz and 300 Hz on bins 50 and 150. The last 1024 values are all
    // from the sines below, so the steady levels fed before do not enter.
    window->Spectrum->SizeCombo->setCurrentIndex(window->Spectrum->SizeCombo->findText("1024"));
    constexpr double rate = 2048;
    std::vector<double> mm(3000);
    for (size_t i = 0; i < mm.size(); ++i)
        mm[i] = 31.0 + 0.05 * std::sin(2 * std::numbers::pi * 100 * i / rate) +
                0.02 * std::sin(2 * std::numbers::pi * 300 * i / rate);
    Feed(mm, rate);
    const uint64_t before = window->Spectrum->Computations();
    emit window->Spectrum->Due();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Spectrum->Computations() > before; }, 5000));
    // The label has one peak a line; spoken, they are joined by semicolons after the word "peaks".
    EXPECT_EQ(spoken(window->Spectrum->PeaksLabel), "peaks: 100.0 Hz  0.050 mm; 300.0 Hz  0.020 mm");
}

TEST_F(MeasureWindowTest, PeaksBelowTheNoiseAreNotListed) {
    window->Views->setCurrentWidget(window->Spectrum);
    constexpr double rate = 4096;
    std::vector<double> mm(12000);
    for (size_t i = 0; i < mm.size(); ++i) mm[i] = 31.0 + 0.05 * std::sin(2 * std::numbers::pi * 300 * i / rate);
    Feed(mm, rate);
    const uint64_t before = window->Spectrum->Computations();
    emit window->Spectrum->Due();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Spectrum->Computations() > before; }, 5000));
    // One sine: one peak; the window's own side lobes are no peaks.
    EXPECT_EQ(window->Spectrum->PeaksLabel->text().toStdString(), "300.0 Hz  0.050 mm");
    EXPECT_EQ(window->Spectrum->ShownPeaks().size(), 1u);
    // The marks on the plot must follow the same list as the text, with none left over for side
    // lobes.
    EXPECT_EQ(window->Spectrum->Plot->MarksSet().size(), 1u);
}

}  // namespace
}  // namespace zm4::test
