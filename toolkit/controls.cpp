// The controls: combos with their drop-down event, the bevel, the fixed
// border of a window, labels that size to their text.
#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <algorithm>
#include <vector>

#include "toolkit/toolkit.h"

namespace vcl {

namespace {
// Every item of a combo's list is one line of 13 pixels.
class ItemHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), Combo::ItemHeight};
    }
};
// The line edit of an editable combo box: nothing to draw when the box drew
// its look from what it kept.
class ComboEdit : public QLineEdit {
public:
    explicit ComboEdit(Combo* combo) : QLineEdit(combo), combo_(combo) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        if (combo_->EditDrawn()) return;
        QLineEdit::paintEvent(event);
    }

private:
    Combo* combo_;
};

// Looks kept a box: more than the twelve rates, few enough to look through.
constexpr size_t kKeptLooks = 16;
}  // namespace

bool KeptGround::Watch(const QEvent* event) {
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::PaletteChange:
        case QEvent::StyleChange:
        case QEvent::EnabledChange:
        case QEvent::ActivationChange:
        case QEvent::ParentChange:
        case QEvent::Show:
        case QEvent::FontChange:
            valid_ = false;
            return true;
        default:
            return false;
    }
}

void KeptGround::Paint(QWidget* widget, QPainter& painter) {
    const qreal dpr = widget->devicePixelRatioF();
    const QSize pixels = (QSizeF(widget->size()) * dpr).toSize();
    if (!valid_ || ground_.size() != pixels || ground_.devicePixelRatio() != dpr) {
        // The parents from the first that fills its ground (or the window)
        // down, each drawing itself alone at the widget's place.
        std::vector<QWidget*> chain;
        for (QWidget* w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
            chain.push_back(w);
            if (w->isWindow() || w->autoFillBackground() || w->testAttribute(Qt::WA_OpaquePaintEvent)) break;
        }
        if (ground_.size() != pixels) ground_ = QPixmap(pixels);
        ground_.setDevicePixelRatio(dpr);
        ground_.fill(widget->palette().color(QPalette::Window));
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            const QPoint at = widget->mapTo(*it, QPoint(0, 0));
            // Only the first fills its ground; the others draw over it.
            (*it)->render(&ground_, QPoint(), QRegion(QRect(at, widget->size())),
                          it == chain.rbegin() ? QWidget::DrawWindowBackground : QWidget::RenderFlags());
        }
        valid_ = true;
    }
    painter.drawPixmap(0, 0, ground_);
}

Combo::Combo(bool editable, QWidget* parent) : QComboBox(parent) {
    setItemDelegate(new ItemHeightDelegate(this));
    setEditable(editable);
    if (editable) {
        setInsertPolicy(QComboBox::NoInsert);
        // Typing is not picking. When editing ends (focus leaves, Return),
        // QComboBox takes the item whose text was typed, ignoring case, and
        // reports it as activated: "115.2K" would become "115.2k" and the
        // selection handler would run. Match the case exactly, and let our
        // own line edit mark the activation that the end of editing brings:
        // its first slot runs before the combo's, its second after.
        auto* edit = new ComboEdit(this);
        edit->setPalette(palette());
        connect(edit, &QLineEdit::editingFinished, this, [this] { editingEnds_ = true; });
        setLineEdit(edit);
        connect(edit, &QLineEdit::editingFinished, this, [this] { editingEnds_ = false; });
        completer()->setCaseSensitivity(Qt::CaseSensitive);
    }
    // The box draws what lies beneath it from a kept copy (paintEvent): the
    // hunt changes the rate box's item ten times a second. (Set last: an
    // editable box's set-up takes it back.)
    setAttribute(Qt::WA_OpaquePaintEvent);
    // activated then comes only from the user's pick, after the text took the item.
    connect(this, &QComboBox::activated, this, [this](int) {
        if (OnSelect && !editingEnds_) Invoke(this, OnSelect);
    });
    // A new item: its look is taken now, so that the paint that shows it
    // draws it from the look (the hunt steps through the rates).
    connect(this, &QComboBox::currentIndexChanged, this, [this] { KeepLook(); });
}

void Combo::SetText(const QString& text) {
    if (isEditable())
        setEditText(text);
    else
        setCurrentIndex(findText(text));
}

bool Combo::event(QEvent* event) {
    if (ground_.Watch(event)) looks_.clear();
    const bool done = QComboBox::event(event);
    // Qt's own set-up of the box (editable or not, polished by the style)
    // takes the mark back now and then.
    if (!testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent);
    return done;
}

void Combo::paintEvent(QPaintEvent* event) {
    editDrawn_ = false;
    if (!grabbing_ && LookKeepable()) {
        ForgetOtherLooks();
        const QString text = LookText();
        const auto it =
            std::find_if(looks_.begin(), looks_.end(), [&](const auto& look) { return look.first == text; });
        if (it != looks_.end()) {
            QPainter painter(this);
            painter.drawPixmap(0, 0, it->second);
            editDrawn_ = true;
            return;
        }
        // Drawn as usual this time; the look is taken once the paint is
        // over (a widget cannot draw itself again inside its paint).
        if (!keepPending_) {
            keepPending_ = true;
            QTimer::singleShot(0, this, [this] { KeepLook(); });
        }
    }
    {
        QPainter painter(this);
        ground_.Paint(this, painter);
    }
    QComboBox::paintEvent(event);
}

void Combo::KeepLook() {
    keepPending_ = false;
    if (!LookKeepable()) return;
    ForgetOtherLooks();
    const QString text = LookText();
    if (std::any_of(looks_.begin(), looks_.end(), [&](const auto& look) { return look.first == text; })) return;
    // The box and its line edit draw themselves into the look.
    grabbing_ = true;
    QPixmap look = grab();
    grabbing_ = false;
    if (looks_.size() >= kKeptLooks) looks_.erase(looks_.begin());
    looks_.emplace_back(text, std::move(look));
}

bool Combo::LookKeepable() const {
    const QLineEdit* edit = lineEdit();
    return isVisible() && !hasFocus() && !underMouse() && !(view() != nullptr && view()->isVisible()) &&
           (edit == nullptr || (!edit->hasFocus() && !edit->hasSelectedText() && !edit->underMouse()));
}

// The text shown, and where the line edit's cursor stands (it places a text
// longer than the box).
QString Combo::LookText() const {
    const QLineEdit* edit = lineEdit();
    return edit == nullptr ? currentText() : edit->text() + QChar(0x1F) + QString::number(edit->cursorPosition());
}

void Combo::ForgetOtherLooks() {
    if (devicePixelRatioF() == looksRatio_) return;
    looks_.clear();
    looksRatio_ = devicePixelRatioF();
}

void Combo::showPopup() {
    if (OnDropDown) Invoke(this, OnDropDown);
    QComboBox::showPopup();
}

Bevel::Bevel(QWidget* parent) : QFrame(parent) {}

void Bevel::paintEvent(QPaintEvent*) {
    // Etched: a shadow line with a highlight below it.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.setPen(palette().color(QPalette::Light));
    painter.drawLine(0, 1, width() - 1, 1);
}

FixedBorder::FixedBorder(QWidget* window, QSize clientSize) : QObject(window), window_(window), size_(clientSize) {
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    window->setMinimumSize(clientSize);
    window->resize(clientSize);
    window->installEventFilter(this);
}

bool FixedBorder::eventFilter(QObject* watched, QEvent* event) {
    // Put the size back once the event has been handled, and only after the
    // window manager's state change that may follow the resize has arrived:
    // a maximise can come as a resize first and the new state second.
    if (watched == window_ && event->type() == QEvent::Resize && !pending_) {
        pending_ = true;
        QTimer::singleShot(0, this, &FixedBorder::Restore);
    }
    return false;
}

void FixedBorder::Restore() {
    pending_ = false;
    const Qt::WindowStates free = Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized;
    if (!(window_->windowState() & free) && window_->size() != size_) window_->resize(size_);
}

Label::Label(const QString& text, bool rightAligned, QWidget* parent)
    : QLabel(text, parent), rightAligned_(rightAligned) {
    setAlignment((rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

void Label::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, width, height);
    Fit();
}

void Label::SetBuddy(QWidget* buddy) {
    setBuddy(buddy);
    Fit();
}

void Label::SetText(const QString& text) {
    if (text == this->text()) return;
    setText(text);
    Fit();
}

void Label::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) Fit();
}

void Label::Fit() {
    // A label with a buddy shows "&x" as an underlined x; without one it
    // shows the ampersand.
    const QFontMetrics metrics = fontMetrics();
    const int width = buddy() ? metrics.size(Qt::TextShowMnemonic, text()).width() : metrics.horizontalAdvance(text());
    const QRect r = geometry();
    const int left = rightAligned_ ? r.right() + 1 - width : r.left();
    setGeometry(left, r.top(), width, r.height());
}

void Label::SetColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

QColor Label::Color() const { return palette().color(QPalette::WindowText); }

}  // namespace vcl
