// The thin window-toolkit layer over Qt that the window is written against:
// actions with update-before-execute, one exception hook for every handler,
// combos with a drop-down event, labels that size to their text, the screen
// cursor, and processing pending messages on demand.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vcl {

// The application-wide exception hook: every handler runs through Invoke,
// which hands any exception to the hook instead of letting it cross the Qt
// event loop, with its message and the exception itself (for what the
// hook's owner knows to look for in it). An exception of unknown kind
// arrives with an empty message. owner: who installed it;
// ReleaseExceptionHook(owner) removes it only while it is still that
// owner's.
using ExceptionHook = std::function<void(QObject* sender, const std::string& message, const std::exception_ptr& error)>;
void SetExceptionHook(ExceptionHook hook, const void* owner = nullptr);
void ReleaseExceptionHook(const void* owner);
void Invoke(QObject* sender, const std::function<void()>& handler);

// Run every pending message handler now (input, paint, timers), not the
// idle-time action updates.
void ProcessMessages();

// Let the thread rest for ms milliseconds.
void Sleep(unsigned ms);

// Sleep inside the event dispatcher until a message has been handled, the
// descriptor fd (when not negative) has input or was hung up, or timeoutMs
// milliseconds have passed (negative: no limit), whichever comes first.
// Messages that arrive meanwhile are handled before it returns, as
// ProcessMessages would. The idle-time action updates do not run: a loop
// that sleeps here is still busy. A timeout of 0 returns at once. True when
// the descriptor woke it. The descriptor stays watched until it wakes a loop
// once, another wait at the same depth watches another, or ForgetDescriptor:
// a loop that waits on it again and again costs no extra wake-ups.
bool WaitForMessages(int fd, int timeoutMs);

// True while a WaitForMessages is in progress, however deep the nest.
bool Waiting();

// The descriptor is about to be closed: no wait watches it any longer, not
// one further out in a nest of handlers nor the watch left from the last.
void ForgetDescriptor(int fd);

// Keys that start something long (a loop that pumps messages) must not
// start it again for every auto-repeat of a held key: the repeats of the
// given key sequences are taken away before any shortcut sees them. A
// separate press still goes through. Installed on the application; lives
// as long as its parent.
class HeldKeyGuard : public QObject {
public:
    HeldKeyGuard(std::vector<QKeySequence> keys, QObject* parent);
    ~HeldKeyGuard() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<QKeySequence> keys_;
};

// The hourglass for as long as the object lives.
class HourGlass {
public:
    HourGlass();
    ~HourGlass();
    HourGlass(const HourGlass&) = delete;
    HourGlass& operator=(const HourGlass&) = delete;
};

// An action: caption, enabled, checked, auto-check, execute and update events.
// Execute runs the update handler first; a disabled action then does nothing;
// an auto-check action flips Checked before its execute handler runs.
class Action : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(Action* sender)>;
    Action(const QString& caption, QObject* parent);

    QString Caption() const { return caption_; }
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool Checked() const { return checked_; }
    void SetChecked(bool checked);
    bool autoCheck = false;
    Handler onExecute;
    Handler onUpdate;

    // The framework's rule; true when the execute handler ran.
    bool Execute();
    // Run the update handler (idle time, and before each execute).
    void Update();

signals:
    void changed();

private:
    QString caption_;
    bool enabled_ = true;
    bool checked_ = false;
};

// Runs every action's update handler each time the event loop is about to
// wait for more events, which never happens inside a loop that pumps
// messages itself.
class IdleUpdater : public QObject {
public:
    explicit IdleUpdater(QObject* parent);
    void Add(Action* action) { actions_.push_back(action); }
    void UpdateAll();

private:
    void Idle();
    std::vector<Action*> actions_;
};

// A button that shows an action: keeps its own caption, takes the action's
// enabled state, and runs the action when clicked.
class ActionButton : public QPushButton {
public:
    ActionButton(const QString& caption, Action* action, QWidget* parent);
    Action* action() const { return action_; }

private:
    Action* action_;
};

// A check box that shows an action's caption and check mark; a click runs the
// action, which flips the mark itself.
class ActionCheckBox : public QCheckBox {
public:
    ActionCheckBox(Action* action, QWidget* parent);

protected:
    void nextCheckState() override {}  // the action owns the mark

private:
    Action* action_;
};

// What a widget's parents draw beneath it, kept: a widget that repaints often
// (a label whose text changes, the rate box that follows the hunt) draws
// itself on this copy, so the group box, tab page or window beneath is not
// drawn again with it. The widget is marked Qt::WA_OpaquePaintEvent, passes
// its events to Watch and paints the ground first.
class KeptGround {
public:
    // The ground is drawn again after the widget moved, resized or changed
    // its look; true for such an event.
    bool Watch(const QEvent* event);
    void Paint(QWidget* widget, QPainter& painter);

private:
    QPixmap ground_;
    bool valid_ = false;
};

// A combo box with the toolkit's events: OnDropDown before the list opens,
// OnSelect after the user picked an item (the text already holds it). Setting
// the item index from code runs neither.
class Combo : public QComboBox {
public:
    static constexpr int ItemHeight = 13;  // of each line in the list
    Combo(bool editable, QWidget* parent);
    std::function<void()> OnDropDown;
    std::function<void()> OnSelect;
    QString Text() const { return currentText(); }
    void SetText(const QString& text);
    int ItemIndex() const { return currentIndex(); }
    void SetItemIndex(int index) { setCurrentIndex(index); }
    void showPopup() override;

    // The box drew its line edit's look itself in its last paint (the line
    // edit then draws nothing).
    bool EditDrawn() const { return editDrawn_; }
    size_t KeptLooks() const { return looks_.size(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the box looks like with a text, while nothing but the text
    // changes (no focus, no pointer over it, the list closed): the hunt
    // shows the twelve rates in turn, ten a second, and laying out and
    // drawing each text again is most of what a step costs. What changes
    // the ground (a move, a resize, another palette, font, style, enabled
    // or active state) forgets the looks, and so does another pixel ratio.
    bool LookKeepable() const;
    void ForgetOtherLooks();  // those kept at another pixel ratio
    QString LookText() const;
    void KeepLook();
    bool editingEnds_ = false;  // the line edit is reporting the end of editing
    KeptGround ground_;         // a new item repaints the box, not the group box
    std::vector<std::pair<QString, QPixmap>> looks_;
    qreal looksRatio_ = 0;
    bool grabbing_ = false;  // drawing a look to keep
    bool keepPending_ = false;
    bool editDrawn_ = false;
};

// A horizontal bevel drawn as a single etched line along its top edge.
class Bevel : public QFrame {
public:
    explicit Bevel(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Keeps a top-level window at its design size while it is in the normal
// state, so dragging its edges changes nothing, yet leaves it maximisable
// (a fixed size would make most X11 window managers drop the maximise
// button). Maximised or full screen it takes whatever the window manager
// gives; restoring brings the design size back.
class FixedBorder : public QObject {
public:
    FixedBorder(QWidget* window, QSize clientSize);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Restore();
    QWidget* window_;
    QSize size_;
    bool pending_ = false;
};

// A label that sizes itself to its text whenever the text or the font
// changes, and when it is placed: a right-aligned one keeps its right edge,
// any other its left edge; the height stays as placed. With a buddy, "&"
// marks the access key and takes no room.
class Label : public QLabel {
public:
    Label(const QString& text, bool rightAligned, QWidget* parent);
    void SetText(const QString& text);
    void SetText(const std::string& text) { SetText(QString::fromStdString(text)); }
    void SetText(const char* text) { SetText(QString::fromUtf8(text)); }
    void SetColor(const QColor& color);
    QColor Color() const;
    // Place the label; the width is then that of its text.
    void SetBounds(int left, int top, int width, int height);
    void SetBuddy(QWidget* buddy);
    bool rightAligned() const { return rightAligned_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void Fit();
    bool rightAligned_;
};

// The window's look, for the program and the window tests alike: the Fusion
// style with group-box titles sitting on the frame line, and the design font,
// Tahoma at 11 pixels (8 points at 96 dpi). Where the system has no Tahoma,
// the metric twin from Debian's fonts-wine is loaded; failing that, the
// closest sans-serif present. Call once the application object exists and
// before any window is built. Returns the family in use.
QString UseDesignLook();
inline constexpr int DesignFontPixels = 11;

// The given font in bold, as the controls that stand out use it. The Tahoma
// twin from fonts-wine has no bold outlines: its bold face carries the bold
// widths but the regular shapes, and the bold look only in its bitmap strikes
// (9 to 16 pixels), which FreeType uses only for text drawn without
// antialiasing. For such a face the bold font is therefore not antialiased;
// any other keeps its antialiasing.
QFont DesignBoldFont(QFont font);

// Colours as the window gives them, 0xBBGGRR.
QColor FromBGR(uint32_t bgr);
inline constexpr uint32_t clFuchsia = 0xFF00FF;
inline constexpr uint32_t clNavy = 0x800000;

}  // namespace vcl
