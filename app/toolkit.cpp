/*
 * Provides actions, the controls that follow them, and one gateway, Invoke, through which their
 * handlers run. Before the event loop sleeps, IdleUpdater lets its actions refresh their state; a
 * real change emits changed, and buttons and check boxes copy it. A click goes back through Invoke
 * to Execute. Exceptions from handlers end in Invoke and reach the hook, which has to be set
 * beforehand or they pass unreported.
 */
#include "app/toolkit.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <exception>

#include "protocol/exception.h"

namespace vcl {

namespace {
// Built on first use, so the hook can be set during static initialisation too.
ExceptionHook& Hook() {
    static ExceptionHook hook;
    return hook;
}
}  // namespace

void SetExceptionHook(ExceptionHook hook) { Hook() = std::move(hook); }

void Invoke(QObject* sender, const std::function<void()>& handler) {
    // Nothing may cross the Qt event loop: every kind of exception ends here.
    std::string message;
    try {
        handler();
        return;
    } catch (const std::exception& e) {  // zm4::Exception included
        message = e.what();
    } catch (...) {
        message.clear();
    }
    // The message is empty for a throw that is not a std::exception. The hook runs outside the
    // try, so it must not throw itself.
    if (Hook()) Hook()(sender, message);
}

// Handlers may run inside this call, so the caller's state can have changed on return.
void ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

HourGlass::HourGlass() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
HourGlass::~HourGlass() { QGuiApplication::restoreOverrideCursor(); }

Action::Action(const QString& caption, QObject* parent) : QObject(parent), caption_(caption) {}

void Action::SetEnabled(bool enabled) {
    // Updates come at every idle; without this test each would emit changed.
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
    // Refreshed first, so the click is judged by the state now, not at the last idle.
    Update();
    if (!enabled_) return false;
    // Toggled before onExecute, so the handler sees the new state.
    if (autoCheck) SetChecked(!checked_);
    if (onExecute) onExecute(this);
    return true;
}

IdleUpdater::IdleUpdater(QObject* parent) : QObject(parent) {
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &IdleUpdater::UpdateAll);
}

void IdleUpdater::UpdateAll() {
    // One Invoke per action: a throwing update does not keep the others from theirs.
    for (Action* action : actions_) Invoke(action, [action] { action->Update(); });
}

ActionButton::ActionButton(const QString& caption, Action* action, QWidget* parent)
    : QPushButton(caption, parent), action_(action) {
    // changed reports only later changes, so the starting state is copied here.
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
    // clicked comes from the user only; the setChecked above does not emit it, so no loop arises.
    connect(this, &QCheckBox::clicked, action, [action] { Invoke(action, [action] { action->Execute(); }); });
}

Combo::Combo(bool editable, QWidget* parent) : QComboBox(parent) {
    setEditable(editable);
    if (editable) setInsertPolicy(QComboBox::NoInsert);
    // activated comes only from the user, after the text took the item.
    connect(this, &QComboBox::activated, this, [this](int) {
        if (OnSelect) Invoke(this, OnSelect);
    });
}

// In a list that is not editable, an unknown text gives index -1 and clears the selection.
void Combo::SetText(const QString& text) {
    if (isEditable())
        setEditText(text);
    else
        setCurrentIndex(findText(text));
}

void Combo::showPopup() {
    // Runs before the popup opens, so the handler can still fill the list.
    if (OnDropDown) Invoke(this, OnDropDown);
    QComboBox::showPopup();
}

Label::Label(const QString& text, bool rightAligned, QWidget* parent)
    : QLabel(text, parent), rightAligned_(rightAligned) {
    setAlignment((rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
}

void Label::SetBounds(int left, int top, int width, int height) { setGeometry(left, top, width, height); }

void Label::SetText(const QString& text) {
    if (text == this->text()) return;
    setText(text);
    Fit();
}

void Label::Fit() {
    const int width = fontMetrics().horizontalAdvance(text());
    const QRect r = geometry();
    // QRect::right() is left + width - 1, hence the + 1. From left 100 and width 50, a new width
    // of 30 gives left 120; the right edge stays at 150.
    const int left = rightAligned_ ? r.right() + 1 - width : r.left();
    setGeometry(left, r.top(), width, r.height());
}

void Label::SetColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

QColor Label::Color() const { return palette().color(QPalette::WindowText); }

// Red is the low byte: 0xFF8000 gives red 0, green 128, blue 255.
QColor FromBGR(uint32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

}  // namespace vcl
