#include "app/readings.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "app/Unit1.h"
#include "app/readings_window.h"
#include "app/recording.h"
#include "serial/clock.h"

namespace {

QAction* MakeAction(const char* text, const QKeySequence& keys, QObject* parent) {
    auto* action = new QAction(QString::fromUtf8(text), parent);
    action->setShortcut(keys);
    // While the window that holds it is active, so also inside the
    // reception loop, which pumps the window's messages.
    action->setShortcutContext(Qt::WindowShortcut);
    return action;
}

// A file dialog that leaves the caller running: inside the reception loop a
// modal one would hold up the loop for as long as it is open.
void AskWithDialog(QWidget* parent, const QString& suggested, std::function<void(const QString&)> answer) {
    auto* dialog = new QFileDialog(parent, QStringLiteral("Record readings"), suggested,
                                   QStringLiteral("CSV files (*.csv);;All files (*)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(suggested);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answer](const QString& path) { answer(path); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [answer] { answer(QString()); });
    dialog->open();
}

}  // namespace

TReadings::TReadings(TForm1& form) : form_(form) {
    Recorder = new TRecording(this);
    RecordQueueReadings = Recorder->QueueReadings;
    connect(Recorder, &TRecording::Changed, this, [this] { RecordingChanged(); });
    // Where the reason is shown.
    connect(Recorder, &TRecording::Failed, this, [this] { ShowChart(false); });
    ChartAction = MakeAction("Readings chart", QKeySequence(Qt::CTRL | Qt::Key_G), this);
    RecordAction = MakeAction("Record readings...", QKeySequence(Qt::CTRL | Qt::Key_R), this);
    StopRecordAction = MakeAction("Stop recording", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), this);
    StopRecordAction->setEnabled(false);
    connect(ChartAction, &QAction::triggered, this, [this] { vcl::Invoke(ChartAction, [this] { ShowChart(); }); });
    connect(RecordAction, &QAction::triggered, this,
            [this] { vcl::Invoke(RecordAction, [this] { RecordReadings(); }); });
    connect(StopRecordAction, &QAction::triggered, this,
            [this] { vcl::Invoke(StopRecordAction, [this] { StopRecording(); }); });

    ContextMenu = new QMenu(&form);
    for (QAction* a : {ChartAction, RecordAction, StopRecordAction}) {
        ContextMenu->addAction(a);
        form.addAction(a);  // the shortcuts, while the main window is active
    }
    WatchContextMenus(&form);

    AskFileName = [this](const QString& suggested, std::function<void(const QString&)> answer) {
        AskWithDialog(&form_, suggested, std::move(answer));
    };
}

TReadings::~TReadings() {
    Recorder->disconnect(this);
    delete Recorder;  // rows bound for a file go out
    Recorder = nullptr;
    if (hooked_) form_.OnReadings = nullptr;
    delete window_;  // it refers to this; the form would delete it later
}

// The menu comes for a right click anywhere on the window and for the Menu
// key wherever the focus is, the edit fields included, whose own menus it
// replaces.
void TReadings::WatchContextMenus(QObject* root) {
    root->installEventFilter(this);
    for (QWidget* w : root->findChildren<QWidget*>()) w->installEventFilter(this);
}

bool TReadings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ContextMenu) {
        auto* e = static_cast<QContextMenuEvent*>(event);
        // popup, not exec: a menu's own event loop would hold up the
        // reception loop while the menu is open.
        ContextMenu->popup(e->globalPos());
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void TReadings::Hook() {
    if (hooked_) return;
    hooked_ = true;
    form_.OnReadings = [this](const uint32_t* readings, size_t count, uint64_t readNs) {
        Take(readings, count, readNs);
    };
}

void TReadings::ShowChart(bool activate) {
    if (!series_) series_ = std::make_unique<zm4::measure::MeasuredSeries>();
    Hook();
    if (window_ == nullptr) {
        window_ = new TReadingsWindow(*this, form_);
        for (QAction* a : {ChartAction, RecordAction, StopRecordAction}) window_->addAction(a);
    }
    window_->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    window_->show();
    window_->raise();
    if (activate) window_->activateWindow();
    window_->ShowRecording();
    window_->Redraw();
}

QString TReadings::DefaultPath(const QDateTime& when) {
    // The documents folder the system names may not exist (a fresh or a
    // service account): then the home folder. Always a whole path, so the
    // name means the same file wherever the program was started.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    // Digits only: the name follows no locale.
    const QString name =
        QStringLiteral("zm4-readings-") + when.toString(QStringLiteral("yyyyMMdd-HHmmss")) + QStringLiteral(".csv");
    return QDir::cleanPath(QDir(folder).absoluteFilePath(name));
}

void TReadings::RecordReadings() {
    if (Recording() || asking_) return;
    asking_ = true;
    QPointer<TReadings> self(this);
    AskFileName(DefaultPath(QDateTime::currentDateTime()), [self](const QString& path) {
        if (!self) return;
        self->asking_ = false;
        if (!path.isEmpty()) self->StartRecording(path);
    });
}

void TReadings::RecordingChanged() {
    RecordAction->setEnabled(!Recording());
    StopRecordAction->setEnabled(Recording());
}

bool TReadings::StartRecording(const QString& path) {
    Recorder->QueueReadings = RecordQueueReadings;
    // The readings reach the recording through the loop's hand-over.
    Hook();
    return Recorder->Start(path);
}

void TReadings::StopRecording() { Recorder->Stop(); }
void TReadings::WaitForWriter() { Recorder->WaitForWriter(); }
bool TReadings::Recording() const { return Recorder->Recording(); }
bool TReadings::Writing() const { return Recorder->Writing(); }
QString TReadings::RecordPath() const { return Recorder->Path(); }
uint64_t TReadings::RecordRows() const { return Recorder->Rows(); }
QString TReadings::RecordError() const { return Recorder->Error(); }

void TReadings::Take(const uint32_t* readings, size_t count, uint64_t readNs) {
    // The measuring follows every reading, whether the window is shown or not.
    if (series_) series_->Take(readings, count, readNs, form_.SensorType);
    // The mm column follows the type as DisplEdit does.
    Recorder->Take(readings, count, readNs, form_.SensorCenter, form_.SensorHalfRange);
}
