// A box around a label whose text changes on every redraw (the figures line,
// the counts, the recording's rows). A QLabel asks its parent's layout to be
// worked out again at every new text, and that runs up to the window: every
// label, word-wrapped text and tab page laid out again 25 times a second.
// In this box the label's request stops; the box asks the layout again only
// when the label's size hints changed, which a new number rarely does.
// And the box keeps a copy of what its parents draw beneath it, so a new
// text repaints the label on that copy, not the tab page, group box or
// window around it as well.
#pragma once

#include <QSize>
#include <QWidget>

#include "toolkit/toolkit.h"

class QLabel;

class TLabelBox : public QWidget {
public:
    // Takes label over as its child; the label's size policy becomes the box's.
    TLabelBox(QLabel* label, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    // The layout requests the box passed on (for tests and the bench).
    int Requests() const { return requests_; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether the label's hints differ from those the layout last had.
    bool HintsChanged();

    QLabel* label_;
    QSize hint_, minimum_;
    int height_ = -1;  // a wrapped label's height for the box's width, -1: not known
    int width_ = -1;   // the box's width then
    // The text as the font measures it: its size on one line, or wrapped,
    // the room and the lines; none for rich text.
    QSize measure_;
    int requests_ = 0;
    // What the parents draw beneath the box.
    vcl::KeptGround ground_;
};
