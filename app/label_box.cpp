#include "app/label_box.h"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QTextDocument>
#include <algorithm>

TLabelBox::TLabelBox(QLabel* label, QWidget* parent) : QWidget(parent), label_(label) {
    label_->setParent(this);
    setSizePolicy(label_->sizePolicy());
    // The box draws its ground itself (paintEvent), so what is beneath it
    // is not drawn again for every new text.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Tab and the mouse reach the label as before.
    setFocusProxy(label_);
    hint_ = label_->sizeHint();
    minimum_ = label_->minimumSizeHint();
}

QSize TLabelBox::sizeHint() const { return label_->sizeHint(); }
QSize TLabelBox::minimumSizeHint() const { return label_->minimumSizeHint(); }
bool TLabelBox::hasHeightForWidth() const { return label_->hasHeightForWidth(); }
int TLabelBox::heightForWidth(int width) const { return label_->heightForWidth(width); }

bool TLabelBox::HintsChanged() {
    // A plain text's hints follow from how the font measures it: its size
    // on one line, or wrapped, its lines at the width it has. While that
    // stays, so do the hints, and one layout of the text tells it, where
    // asking the label for its hints lays the text out up to six times.
    const QString& text = label_->text();
    if (label_->textFormat() != Qt::RichText && !Qt::mightBeRichText(text)) {
        const QFontMetrics fm = label_->fontMetrics();
        QSize measure;
        if (label_->wordWrap()) {
            const int room = std::max(1, label_->contentsRect().width() - 2 * label_->margin());
            measure = QSize(
                room, fm.boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWordWrap, text).height() / fm.lineSpacing());
        } else {
            measure = fm.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), 0, text).size();
        }
        const bool same = measure == measure_ && width_ == width();
        measure_ = measure;
        if (same) return false;
    } else {
        measure_ = QSize();
    }
    bool changed = false;
    // A wrapped label whose width the layout ignores is asked only for its
    // height for the width it has: its hints cost four more layouts.
    const bool heightOnly = label_->wordWrap() && sizePolicy().horizontalPolicy() == QSizePolicy::Ignored;
    const QSize hint = heightOnly ? hint_ : label_->sizeHint();
    const QSize minimum = heightOnly ? minimum_ : label_->minimumSizeHint();
    if (hint != hint_ || minimum != minimum_) {
        hint_ = hint;
        minimum_ = minimum;
        changed = true;
    }
    if (label_->wordWrap()) {
        const int height = label_->heightForWidth(width());
        if (height != height_ || width_ != width()) changed = true;
        height_ = height;
    }
    width_ = width();
    return changed;
}

bool TLabelBox::event(QEvent* event) {
    // Moved, resized or another look: the hints are asked for again too.
    if (ground_.Watch(event)) measure_ = QSize();
    if (event->type() == QEvent::LayoutRequest) {
        if (HintsChanged()) {
            ++requests_;
            updateGeometry();
        }
        return true;
    }
    return QWidget::event(event);
}

void TLabelBox::resizeEvent(QResizeEvent* event) {
    label_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

void TLabelBox::showEvent(QShowEvent* event) {
    // Texts set while hidden asked nothing of the box.
    if (HintsChanged()) updateGeometry();
    QWidget::showEvent(event);
}

void TLabelBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    ground_.Paint(this, p);
}
