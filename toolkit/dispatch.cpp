// The exception hook and the handlers run through it, message processing on
// demand and the waits inside the event dispatcher, the held-key guard, the
// hourglass.
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <exception>
#include <memory>

#include "toolkit/toolkit.h"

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

int waitDepth = 0;

// What a wait sleeps on: a timer for its deadline and a notifier for its
// descriptor, one pair for each depth of nesting. The loop waits hundreds of
// times a second, so the pair is kept and armed again rather than made anew
// each time; both belong to the application and go with it. The notifier
// also stays on from one wait to the next on the same descriptor: turning it
// off and on again makes the event loop wake once more for each.
struct Waiter {
    QPointer<QTimer> timer;
    QPointer<QSocketNotifier> notifier;
    bool ready = false;
};

std::vector<std::unique_ptr<Waiter>>& Waiters() {
    static std::vector<std::unique_ptr<Waiter>> waiters;
    return waiters;
}

Waiter& WaiterAt(int depth) {
    auto& waiters = Waiters();
    while (waiters.size() <= static_cast<size_t>(depth)) waiters.push_back(std::make_unique<Waiter>());
    Waiter& w = *waiters[static_cast<size_t>(depth)];
    QCoreApplication* app = QCoreApplication::instance();
    if (w.timer.isNull()) {
        w.timer = new QTimer(app);
        w.timer->setSingleShot(true);
        // A coarse timer may fire 5 % late: the hunt's 100 ms steps would drift.
        w.timer->setTimerType(Qt::PreciseTimer);
    }
    if (w.notifier.isNull()) {
        auto* n = new QSocketNotifier(QSocketNotifier::Read, app);
        // Input stays readable until it is read: one wake is all it gives,
        // in a wait or, left on, in whatever loop runs between the waits.
        QObject::connect(n, &QSocketNotifier::activated, n, [n, &w] {
            n->setEnabled(false);
            w.ready = true;
        });
        w.notifier = n;
    }
    return w;
}

}  // namespace

bool Waiting() { return waitDepth > 0; }

bool WaitForMessages(int fd, int timeoutMs) {
    if (timeoutMs == 0) return false;
    Waiter& w = WaiterAt(waitDepth);
    // A deadline left from an earlier wait at this depth wakes at most one
    // wait early; a wait without a deadline must not have one.
    if (timeoutMs > 0)
        w.timer->start(timeoutMs);
    else
        w.timer->stop();
    w.ready = false;
    QSocketNotifier* notifier = w.notifier;
    if (fd < 0) {
        notifier->setEnabled(false);
    } else {
        if (notifier->socket() != fd) {
            notifier->setEnabled(false);
            notifier->setSocket(static_cast<qintptr>(fd));
        }
        if (!notifier->isEnabled()) notifier->setEnabled(true);
    }
    ++waitDepth;
    // Blocks until one source of events is ready (the display, a posted
    // event, a timer, the descriptor) and handles what is ready.
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    --waitDepth;
    return w.ready;
}

void ForgetDescriptor(int fd) {
    if (fd < 0) return;
    for (const auto& w : Waiters())
        if (!w->notifier.isNull() && w->notifier->socket() == fd) w->notifier->setEnabled(false);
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

}  // namespace vcl
