// Actions and the controls that show them, updated when the loop goes idle.
#include <QAbstractEventDispatcher>

#include "toolkit/toolkit.h"

namespace vcl {

// Controls hold no state of their own: a click runs Execute, the handlers change the action, and
// changed() carries the new state back to the controls. Idle passes rerun onUpdate in between.
Action::Action(const QString& caption, QObject* parent) : QObject(parent), caption_(caption) {}

void Action::SetEnabled(bool enabled) {
    // Only a real change emits, so idle passes that set the same value cause no signals.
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
    // Refreshes first, since the state may be stale since the last idle pass; onUpdate can still
    // disable the action here.
    Update();
    if (!enabled_) return false;
    // Flips before onExecute, so the handler sees the new state: unchecked reads as checked.
    if (autoCheck) SetChecked(!checked_);
    if (onExecute) onExecute(this);
    return true;
}

IdleUpdater::IdleUpdater(QObject* parent) : QObject(parent) {
    // Without a dispatcher in this thread, nothing is connected and only direct UpdateAll calls
    // refresh.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &IdleUpdater::Idle);
}

void IdleUpdater::Idle() {
    // A loop asleep in WaitForMessages is not idle.
    if (!Waiting()) UpdateAll();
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
    // Uses clicked, which setChecked does not emit, so the sync above cannot execute the action
    // again.
    connect(this, &QCheckBox::clicked, action, [action] { Invoke(action, [action] { action->Execute(); }); });
}

}  // namespace vcl
