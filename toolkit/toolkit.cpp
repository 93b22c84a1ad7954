#include "toolkit/toolkit.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QRawFont>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <exception>
#include <memory>

namespace vcl {

namespace {
ExceptionHook& Hook() {
    static ExceptionHook hook;
    return hook;
}
const void*& HookOwner() {
    static const void* owner = nullptr;
    return owner;
}
}  // namespace

void SetExceptionHook(ExceptionHook hook, const void* owner) {
    Hook() = std::move(hook);
    HookOwner() = owner;
}

void ReleaseExceptionHook(const void* owner) {
    if (HookOwner() == owner) SetExceptionHook(nullptr);
}

void Invoke(QObject* sender, const std::function<void()>& handler) {
    // Nothing may cross the Qt event loop: every kind of exception ends here.
    std::string message;
    std::exception_ptr error;
    try {
        handler();
        return;
    } catch (const std::exception& e) {  // the core's Exception derives from it
        message = e.what();
        error = std::current_exception();
    } catch (...) {
        message.clear();
        error = std::current_exception();
    }
    if (Hook()) Hook()(sender, message, error);
}

void ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void Sleep(unsigned ms) { QThread::msleep(ms); }

namespace {

// The descriptors watched by the waits in progress, innermost last. A
// handler run by one wait can start another (a nested loop) and close a
// port the outer one watches.
std::vector<QSocketNotifier*>& Watched() {
    static std::vector<QSocketNotifier*> watched;
    return watched;
}
int waitDepth = 0;

}  // namespace

bool WaitForMessages(int fd, int timeoutMs) {
    if (timeoutMs == 0) return false;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire 5 % late: the hunt's 100 ms steps would drift.
    timer.setTimerType(Qt::PreciseTimer);
    if (timeoutMs > 0) timer.start(timeoutMs);
    std::unique_ptr<QSocketNotifier> notifier;
    bool ready = false;
    if (fd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Read);
        // Input stays readable until it is read: one wake is all it gives.
        QSocketNotifier* n = notifier.get();
        QObject::connect(n, &QSocketNotifier::activated, n, [n, &ready] {
            n->setEnabled(false);
            ready = true;
        });
        Watched().push_back(n);
    }
    ++waitDepth;
    // Blocks until one source of events is ready (the display, a posted
    // event, a timer, the descriptor) and handles what is ready.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    --waitDepth;
    if (notifier) std::erase(Watched(), notifier.get());
    return ready;
}

void ForgetDescriptor(int fd) {
    if (fd < 0) return;
    for (QSocketNotifier* n : Watched())
        if (n->socket() == fd) n->setEnabled(false);
}

HeldKeyGuard::HeldKeyGuard(std::vector<QKeySequence> keys, QObject* parent) : QObject(parent), keys_(std::move(keys)) {
    QCoreApplication::instance()->installEventFilter(this);
}

HeldKeyGuard::~HeldKeyGuard() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeEventFilter(this);
}

bool HeldKeyGuard::eventFilter(QObject* watched, QEvent* event) {
    // Before the shortcut map acts on a key, the focus widget is asked
    // whether it wants the key itself (ShortcutOverride). Claiming the
    // repeats there keeps them from every shortcut and access key.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->isAutoRepeat()) {
            const QKeySequence pressed(key->keyCombination());
            for (const QKeySequence& guarded : keys_) {
                if (guarded.matches(pressed) == QKeySequence::ExactMatch) {
                    event->accept();
                    return true;
                }
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

HourGlass::HourGlass() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
HourGlass::~HourGlass() { QGuiApplication::restoreOverrideCursor(); }

Action::Action(const QString& caption, QObject* parent) : QObject(parent), caption_(caption) {}

void Action::SetEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    emit changed();
}

void Action::SetChecked(bool checked) {
    if (checked_ == checked) return;
    checked_ = checked;
    emit changed();
}

void Action::Update() {
    if (onUpdate) onUpdate(this);
}

bool Action::Execute() {
    Update();
    if (!enabled_) return false;
    if (autoCheck) SetChecked(!checked_);
    if (onExecute) onExecute(this);
    return true;
}

IdleUpdater::IdleUpdater(QObject* parent) : QObject(parent) {
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &IdleUpdater::Idle);
}

void IdleUpdater::Idle() {
    // A loop asleep in WaitForMessages is not idle.
    if (waitDepth == 0) UpdateAll();
}

void IdleUpdater::UpdateAll() {
    for (Action* action : actions_) Invoke(action, [action] { action->Update(); });
}

ActionButton::ActionButton(const QString& caption, Action* action, QWidget* parent)
    : QPushButton(caption, parent), action_(action) {
    setEnabled(action->Enabled());
    connect(action, &Action::changed, this, [this] { setEnabled(action_->Enabled()); });
    connect(this, &QPushButton::clicked, action, [action] { Invoke(action, [action] { action->Execute(); }); });
}

ActionCheckBox::ActionCheckBox(Action* action, QWidget* parent)
    : QCheckBox(action->Caption(), parent), action_(action) {
    setEnabled(action->Enabled());
    setChecked(action->Checked());
    connect(action, &Action::changed, this, [this] {
        setEnabled(action_->Enabled());
        setChecked(action_->Checked());
    });
    connect(this, &QCheckBox::clicked, action, [action] { Invoke(action, [action] { action->Execute(); }); });
}

namespace {
// Every item of a combo's list is one line of 13 pixels.
class ItemHeightDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), Combo::ItemHeight};
    }
};
}  // namespace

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
        auto* edit = new QLineEdit(this);
        edit->setPalette(palette());
        connect(edit, &QLineEdit::editingFinished, this, [this] { editingEnds_ = true; });
        setLineEdit(edit);
        connect(edit, &QLineEdit::editingFinished, this, [this] { editingEnds_ = false; });
        completer()->setCaseSensitivity(Qt::CaseSensitive);
    }
    // activated then comes only from the user's pick, after the text took the item.
    connect(this, &QComboBox::activated, this, [this](int) {
        if (OnSelect && !editingEnds_) Invoke(this, OnSelect);
    });
}

void Combo::SetText(const QString& text) {
    if (isEditable())
        setEditText(text);
    else
        setCurrentIndex(findText(text));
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

namespace {

// Fusion puts a group box's title above its frame; the window wants it on the
// frame's top line, 8 pixels in, with the line broken behind the text.
class DesignStyle : public QProxyStyle {
public:
    DesignStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || box == nullptr || box->text.isEmpty() || (box->subControls & SC_GroupBoxCheckBox))
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QFontMetrics& metrics = box->fontMetrics;
        const QRect label(box->rect.left() + kTitleIndent, box->rect.top(),
                          metrics.size(Qt::TextShowMnemonic, box->text).width(), metrics.height());
        switch (sub) {
            case SC_GroupBoxLabel:
                return label;
            case SC_GroupBoxFrame:
            case SC_GroupBoxContents:
                return box->rect.adjusted(0, metrics.height() / 2, 0, 0);
            default:
                return QProxyStyle::subControlRect(control, option, sub, widget);
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || box == nullptr || box->text.isEmpty() ||
            (box->subControls & SC_GroupBoxCheckBox)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        // An etched frame (a shadow line with a highlight inside it), broken
        // where the title sits.
        const QRect label = subControlRect(control, option, SC_GroupBoxLabel, widget);
        const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);
        painter->save();
        painter->setClipRegion(QRegion(box->rect).subtracted(label.adjusted(-kTitleGap, 0, kTitleGap, 0)));
        painter->setPen(box->palette.color(QPalette::Mid));
        painter->drawRect(frame.adjusted(0, 0, -2, -2));
        painter->setPen(box->palette.color(QPalette::Light));
        painter->drawRect(frame.adjusted(1, 1, -1, -1));
        painter->restore();
        proxy()->drawItemText(painter, label, Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, box->palette,
                              box->state & State_Enabled, box->text, QPalette::WindowText);
    }

private:
    static constexpr int kTitleIndent = 8;
    static constexpr int kTitleGap = 2;
};

// Tahoma itself, else its metric twin shipped by fonts-wine (not registered
// with fontconfig, so it is loaded from its file), else the nearest in width.
QString ChooseDesignFamily() {
    const QString tahoma = QStringLiteral("Tahoma");
    if (QFontDatabase::hasFamily(tahoma)) return tahoma;
    for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(QString::fromLatin1(file))) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
    if (QFontDatabase::hasFamily(tahoma)) return tahoma;
    for (const char* family : {"Liberation Sans", "Arimo", "DejaVu Sans Condensed"})
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) return QString::fromLatin1(family);
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// True when the bold face in use is a face of its own that draws the same
// outlines as the regular one (a face Qt emboldens itself shares the regular
// style name and is left alone). Compared well above the sizes of any bitmap
// strike, and relative to each outline's first point: FreeType keeps the last
// sub-pixel offset Qt drew with in the face, which shifts the outlines.
bool BoldOutlinesAreRegular(const QFont& boldFont) {
    constexpr int kPixels = 200;
    constexpr qreal kTolerance = 1.0;  // pixels; bold stems are several wider here
    QFont bold = boldFont;
    bold.setPixelSize(kPixels);
    QFont regular = bold;
    regular.setBold(false);
    const QRawFont b = QRawFont::fromFont(bold);
    const QRawFont r = QRawFont::fromFont(regular);
    if (!b.isValid() || !r.isValid() || b.styleName() == r.styleName()) return false;
    const QString probe = QStringLiteral("Eab");
    const QList<quint32> bg = b.glyphIndexesForString(probe);
    const QList<quint32> rg = r.glyphIndexesForString(probe);
    if (bg.size() != probe.size() || rg.size() != probe.size()) return false;
    for (qsizetype i = 0; i < probe.size(); ++i) {
        const QPainterPath bp = b.pathForGlyph(bg[i]);
        const QPainterPath rp = r.pathForGlyph(rg[i]);
        if (bg[i] == 0 || bp.isEmpty() || bp.elementCount() != rp.elementCount()) return false;
        const QPointF bo = bp.elementAt(0), ro = rp.elementAt(0);
        for (int k = 0; k < bp.elementCount(); ++k)
            if (QLineF(QPointF(bp.elementAt(k)) - bo, QPointF(rp.elementAt(k)) - ro).length() > kTolerance)
                return false;
    }
    return true;
}

}  // namespace

QFont DesignBoldFont(QFont font) {
    font.setBold(true);
    if (BoldOutlinesAreRegular(font))
        font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::NoAntialias));
    return font;
}

QString UseDesignLook() {
    QApplication::setStyle(new DesignStyle);
    QFont font(ChooseDesignFamily());
    font.setStyleHint(QFont::SansSerif);
    // Pixels, not points: the size must not follow the screen's dpi setting;
    // Qt's high-dpi scaling enlarges the whole window in proportion instead.
    font.setPixelSize(DesignFontPixels);
    QApplication::setFont(font);
    return font.family();
}

QColor FromBGR(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

}  // namespace vcl
