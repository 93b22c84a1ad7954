// The window's arrangement, keyboard and frame: every control against the
// design table, the tab order, access keys and F5, labels that follow their
// text, and a border that cannot be dragged but maximises.
#include <QAbstractItemView>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QWindow>
#include <variant>

#include "protocol/frames.h"
#include "tests/form_fixture.h"

namespace zm4::test {
namespace {

// The design font's widths differ from Tahoma's by at most 2 pixels on the
// design's texts ("TotalRead" 47 against 49); the labels' widths follow.
// Qt for Windows under wine draws the same font without the hinting of
// Linux's font configuration: its texts come out up to 8 pixels wider
// ("displacement:" 74 against 66), still anchored where the table says.
#ifdef _WIN32
constexpr int kLabelWidthTolerance = 8;
#else
constexpr int kLabelWidthTolerance = 2;
#endif

enum class Kind { Control, LeftLabel, RightLabel };

struct Row {
    const char* name;
    QWidget* widget;
    QWidget* parent;
    QRect rect;  // left, top, width, height
    const char* caption;
    bool bold;
    Kind kind;
};

QString Caption(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
    if (auto* box = qobject_cast<QGroupBox*>(w)) return box->title();
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
    return {};
}

class LayoutTest : public FormTest {
protected:
    // Shown and active, as shortcuts need.
    void ShowActive() {
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }

    // A key as the keyboard sends it: through the window, so that shortcuts
    // and access keys see it.
    void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(form->windowHandle(), key, modifiers);
    }

    // The named control that has the focus (an editable combo hands it to
    // its line edit).
    QWidget* Focused() const {
        for (QWidget* w = QApplication::focusWidget(); w != nullptr; w = w->parentWidget())
            if (Named(w)) return w;
        return nullptr;
    }
    bool Named(QWidget* w) const {
        for (const Row& row : Table())
            if (row.widget == w) return true;
        return false;
    }
    std::string Name(QWidget* w) const {
        for (const Row& row : Table())
            if (row.widget == w) return row.name;
        return w ? w->metaObject()->className() : "nothing";
    }

    std::vector<Row> Table() const {
        TForm1& f = *form;
        QWidget* win = &f;
        QWidget* g1 = f.GroupBox1;
        QWidget* g2 = f.GroupBox2;
        const auto C = Kind::Control, L = Kind::LeftLabel, R = Kind::RightLabel;
        return {
            {"ErrLabel", f.ErrLabel, win, {44, 250, 46, 13}, "ErrLabel", true, L},
            {"CommStatLabel", f.CommStatLabel, win, {19, 250, 19, 13}, "stat", false, L},
            {"TotalReadLabel", f.TotalReadLabel, win, {326, 233, 49, 13}, "TotalRead", false, R},
            {"TotalDisplLabel", f.TotalDisplLabel, win, {324, 252, 53, 13}, "TotalCount", false, R},
            {"BytesSecLabel", f.BytesSecLabel, win, {436, 233, 24, 13}, "9999", false, R},
            {"CountSecLabel", f.CountSecLabel, win, {442, 252, 18, 13}, "999", false, R},
            {"Label3", f.Label3, win, {381, 233, 27, 13}, "bytes", false, L},
            {"Label6", f.Label6, win, {381, 252, 27, 13}, "count", false, L},
            {"Label9", f.Label9, win, {466, 233, 47, 13}, "bytes/sec", false, L},
            {"Label10", f.Label10, win, {466, 252, 47, 13}, "count/sec", false, L},
            {"AbortButton", f.AbortButton, win, {40, 195, 99, 25}, "&abort", false, C},
            {"GroupBox1", f.GroupBox1, win, {21, 14, 143, 141}, "PC comm port:", false, C},
            {"Label4", f.Label4, g1, {23, 25, 24, 13}, "&port:", false, R},
            {"Label5", f.Label5, g1, {19, 49, 28, 13}, "&baud:", false, R},
            {"PortCombo", f.PortCombo, g1, {53, 22, 65, 21}, "COM1", false, C},
            {"CheckBox1", f.CheckBox1, g1, {23, 73, 49, 17}, "&Open", false, C},
            {"PurgeButton", f.PurgeButton, g1, {19, 96, 99, 25}, "&purge", false, C},
            {"BaudCombo", f.BaudCombo, g1, {53, 46, 65, 21}, "921.6k", false, C},
            {"GroupBox2", f.GroupBox2, win, {176, 14, 397, 208}, "ZM4 settings:", false, C},
            {"Label1", f.Label1, g2, {183, 123, 66, 13}, "displacement:", false, R},
            {"Label2", f.Label2, g2, {188, 92, 61, 13}, "sensor type:", false, R},
            {"Bevel1", f.Bevel1, g2, {32, 150, 342, 11}, "", false, C},
            {"StartContinuousButton", f.StartContinuousButton, g2, {23, 167, 145, 25}, "M1: &continuous", false, C},
            {"StopContinuousButton", f.StopContinuousButton, g2, {187, 167, 145, 25}, "M0: &stop", false, C},
            {"SetBaudButton", f.SetBaudButton, g2, {112, 56, 145, 25}, "B?: set baud", false, C},
            {"ZM4BaudCombo", f.ZM4BaudCombo, g2, {41, 56, 65, 21}, "921.6k", false, C},
            {"Measure1Button", f.Measure1Button, g2, {23, 118, 145, 25}, "M?: &measure1", false, C},
            {"DisplEdit", f.DisplEdit, g2, {255, 120, 121, 21}, "", false, C},
            {"GetTypeButton", f.GetTypeButton, g2, {23, 87, 145, 25}, "p?: get &type", false, C},
            {"ActiveSweepButton", f.ActiveSweepButton, g2, {23, 20, 145, 25}, "baudrate sweep", false, C},
            {"TypeCombo", f.TypeCombo, g2, {255, 89, 122, 21}, "", false, C},
            {"BatchButton", f.BatchButton, win, {40, 164, 99, 25}, "E&xecute [F5]", true, C},
        };
    }
};

TEST_F(LayoutTest, EveryControlSitsWhereTheTableSays) {
    ASSERT_EQ(QFontInfo(form->font()).family(), "Tahoma")
        << "the design font is missing: scripts/deps.sh test installs fonts-wine";
    EXPECT_EQ(form->windowTitle(), "ZM4 serial comm. EXAMPLE");
    EXPECT_EQ(form->size(), QSize(588, 291)) << "client area";

    for (const Row& row : Table()) {
        SCOPED_TRACE(row.name);
        QWidget* w = row.widget;
        EXPECT_EQ(w->parentWidget(), row.parent);
        EXPECT_EQ(Caption(w), QString::fromUtf8(row.caption));
        const QRect g = w->geometry();
        switch (row.kind) {
            case Kind::Control:
                EXPECT_EQ(g, row.rect);
                break;
            case Kind::LeftLabel:
            case Kind::RightLabel:
                // Sized by their text: the anchored edge, top and height exactly.
                if (row.kind == Kind::LeftLabel)
                    EXPECT_EQ(g.left(), row.rect.left());
                else
                    EXPECT_EQ(g.right(), row.rect.right());
                EXPECT_EQ(g.top(), row.rect.top());
                EXPECT_EQ(g.height(), row.rect.height());
                EXPECT_NEAR(g.width(), row.rect.width(), kLabelWidthTolerance);
                EXPECT_EQ(static_cast<QLabel*>(w)->alignment() & Qt::AlignHorizontal_Mask,
                          row.kind == Kind::RightLabel ? Qt::AlignRight : Qt::AlignLeft);
                break;
        }
        const QFontInfo font(w->font());
        EXPECT_EQ(font.family(), "Tahoma");
        EXPECT_EQ(font.pixelSize(), 11);
        EXPECT_EQ(font.bold(), row.bold);
    }
    for (vcl::Combo* combo : {form->PortCombo, form->BaudCombo, form->ZM4BaudCombo, form->TypeCombo})
        EXPECT_EQ(combo->view()->sizeHintForRow(0), 13) << Name(combo);
}

TEST_F(LayoutTest, TabRunsThroughTheGroupsInTheirOrder) {
    OpenFake();  // every control enabled
    ShowActive();
    TForm1& f = *form;
    const std::vector<QWidget*> order = {f.PortCombo,
                                         f.BaudCombo,
                                         f.CheckBox1,
                                         f.PurgeButton,  // GroupBox1
                                         f.ZM4BaudCombo,
                                         f.SetBaudButton,
                                         f.GetTypeButton,
                                         f.TypeCombo,
                                         f.Measure1Button,
                                         f.DisplEdit,
                                         f.ActiveSweepButton,
                                         f.StartContinuousButton,
                                         f.StopContinuousButton,  // GroupBox2
                                         f.BatchButton,
                                         f.AbortButton,
                                         f.PortCombo};
    f.PortCombo->setFocus();
    for (size_t i = 1; i < order.size(); ++i) {
        Press(Qt::Key_Tab);
        EXPECT_EQ(Name(Focused()), Name(order[i])) << "after " << Name(order[i - 1]);
    }
}

TEST_F(LayoutTest, FirstFocusIsInThePortBox) {
    ShowActive();
    EXPECT_EQ(Name(Focused()), "PortCombo");
}

TEST_F(LayoutTest, AltBAndAltPFocusTheirBoxes) {
    OpenFake();  // so a purge, were it to fire, would show
    ShowActive();
    Press(Qt::Key_B, Qt::AltModifier);
    EXPECT_EQ(Name(Focused()), "BaudCombo");
    // Twice: an access key that two controls share would move on to the
    // purge button the second time.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Press(Qt::Key_P, Qt::AltModifier);
        EXPECT_EQ(Name(Focused()), "PortCombo");
        EXPECT_FALSE(form->PurgeButton->isDown());
    }
    QApplication::processEvents();
    EXPECT_TRUE(sys.line.purges.empty());
}

TEST_F(LayoutTest, AltOTogglesThePort) {
    form->PortCombo->SetText("FAKE");
    ShowActive();
    Press(Qt::Key_O, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->CommHandle != nullptr; })) << ErrText();
    EXPECT_TRUE(form->CheckBox1->isChecked());
    Press(Qt::Key_O, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->CommHandle == nullptr; }));
    EXPECT_FALSE(form->CheckBox1->isChecked());
    EXPECT_FALSE(sys.line.open);
}

TEST_F(LayoutTest, F5AndAltXRunTheReceptionLoopOnlyWhileThePortIsOpen) {
    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    ShowActive();
    for (const Key k : {Key{"F5", Qt::Key_F5, Qt::NoModifier}, Key{"Alt+X", Qt::Key_X, Qt::AltModifier}}) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(form->CommHandle, nullptr);
        Press(k.key, k.modifiers);
        EXPECT_FALSE(form->BatchButton->isDown()) << "a disabled button ignores its key";
        QApplication::processEvents();
        EXPECT_TRUE(sys.line.writes.empty());

        OpenFake();
        // The loop's first pass asks for continuous output; Abort ends it.
        sys.line.onPoll = [this] { form->AbortExecute(nullptr); };
        Press(k.key, k.modifiers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sys.line.writes.empty(); }));
        EXPECT_EQ(sys.line.writes.front(), Bytes(FrameStartContinuous));
        EXPECT_EQ(form->ReceptionDepth(), 0);

        form->CheckBox1->click();        // close again
        form->ActionList1->UpdateAll();  // what idle time does
        sys.line.writes.clear();
        sys.line.onPoll = nullptr;
    }
}

// Holding F5 or Alt+X while the loop runs: the keyboard repeats the key
// about 30 times a second. The repeats start nothing; a new press nests one
// more run, as designed.
TEST_F(LayoutTest, AHeldKeyStartsOneRunAndANewPressNestsAnother) {
    struct Key {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    ShowActive();
    OpenFake();
    for (const Key k : {Key{"F5", Qt::Key_F5, Qt::NoModifier}, Key{"Alt+X", Qt::Key_X, Qt::AltModifier}}) {
        SCOPED_TRACE(k.name);
        QWindow* window = form->windowHandle();
        auto repeat = [&] {
            // What the keyboard sends for a held key: presses marked as
            // auto-repeats, no release between them.
            for (int i = 0; i < 10; ++i) QTest::simulateEvent(window, true, k.key, k.modifiers, QString(), true);
        };
        int deepestAfterRepeats = 0, deepestAfterPress = 0;
        bool downAfterRepeats = false;  // an access key clicks after a moment
        bool ended = false;
        const uint32_t t0 = sys.now;
        sys.line.onPoll = [&] {
            const uint32_t t = sys.now - t0;
            if (t == 50)
                QMetaObject::invokeMethod(
                    form.get(),
                    [&] {
                        repeat();
                        downAfterRepeats = form->BatchButton->isDown();
                    },
                    Qt::QueuedConnection);
            if (t > 50 && t < 200) deepestAfterRepeats = std::max(deepestAfterRepeats, form->ReceptionDepth());
            if (t == 200)
                QMetaObject::invokeMethod(
                    form.get(), [&] { Press(k.key, k.modifiers); }, Qt::QueuedConnection);
            if (t > 200) deepestAfterPress = std::max(deepestAfterPress, form->ReceptionDepth());
            // End once the new press has nested (or, failing that, much later).
            if (deepestAfterPress == 2 || t > 2000000) {
                form->AbortExecute(nullptr);
                ended = true;
            }
        };
        Press(k.key, k.modifiers);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ended && form->ReceptionDepth() == 0; }, 60000));
        EXPECT_EQ(deepestAfterRepeats, 1) << "auto-repeats nested a run";
        EXPECT_FALSE(downAfterRepeats) << "auto-repeats pressed the button";
        EXPECT_EQ(deepestAfterPress, 2) << "a new press did not nest";
        sys.line.onPoll = nullptr;
    }
}

TEST_F(LayoutTest, DisabledButtonIgnoresItsAccessKey) {
    ShowActive();
    Press(Qt::Key_T, Qt::AltModifier);  // "p?: get &type"
    EXPECT_FALSE(form->GetTypeButton->isDown());
    QApplication::processEvents();
    EXPECT_TRUE(sys.line.writes.empty());
}

TEST_F(LayoutTest, RightAlignedLabelKeepsItsRightEdge) {
    vcl::Label* label = form->BytesSecLabel;
    const int right = label->geometry().right();
    for (const char* text : {"1234567890", "7", ""}) {
        SCOPED_TRACE(text);
        label->SetText(text);
        EXPECT_EQ(label->geometry().right(), right);
        EXPECT_EQ(label->width(), label->fontMetrics().horizontalAdvance(QString::fromUtf8(text)));
        EXPECT_EQ(label->height(), 13);
    }
}

TEST_F(LayoutTest, BorderCannotBeDraggedButMaximises) {
    const Qt::WindowFlags flags = form->windowFlags();
    for (Qt::WindowType hint : {Qt::WindowSystemMenuHint, Qt::WindowMinimizeButtonHint, Qt::WindowMaximizeButtonHint})
        EXPECT_TRUE(flags & hint) << hint;
    // Equal minimum and maximum sizes would make the window manager drop the
    // maximise button.
    EXPECT_GT(form->maximumWidth(), 588);
    ShowActive();
    std::vector<QRect> before;
    for (const Row& row : Table()) before.push_back(row.widget->geometry());

    // An edge dragged: the window manager resizes, the window goes back.
    form->resize(700, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->size() == QSize(588, 291); }));

    form->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->width() > 588 && form->isMaximized(); }));
    QApplication::processEvents();
    EXPECT_GT(form->width(), 588) << "maximised stays large";
    const auto table = Table();
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].widget->geometry(), before[i]) << table[i].name;

    form->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isMaximized() && form->size() == QSize(588, 291); }));
}

// The bold controls must draw heavier strokes, not just wider spacing: the
// design font's bold face may keep the regular outlines.
TEST_F(LayoutTest, BoldControlsDrawBoldStrokes) {
    const auto darkPixels = [](const QFont& font) {
        QImage image(80, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(2, 15, QStringLiteral("ErrLabel"));
        painter.end();
        int dark = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 128;
        return dark;
    };
    const int regular = darkPixels(form->font());
    ASSERT_GT(regular, 0);
    for (QWidget* w : {static_cast<QWidget*>(form->ErrLabel), static_cast<QWidget*>(form->BatchButton)}) {
        SCOPED_TRACE(Name(w));
        EXPECT_NEAR(QFontMetrics(w->font()).horizontalAdvance(QStringLiteral("ErrLabel")), 46, kLabelWidthTolerance);
        EXPECT_GT(darkPixels(w->font()), regular * 5 / 4);
    }
}

}  // namespace
}  // namespace zm4::test
