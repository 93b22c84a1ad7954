// What the window does with the readings beside its own controls: the
// context menu (right mouse button anywhere on the window, or the Menu key)
// with the readings chart and the recording, their shortcuts, the measured
// series of the last minute that the chart draws (measure/), and the
// recording (app/recording.h). It takes the readings through
// TForm1::OnReadings, which it sets once the chart or a recording is first
// asked for, and hands them to both; until then the reception loop pays
// nothing for it.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "measure/measured_series.h"

class QAction;
class QDateTime;
class QMenu;
class TForm1;
class TReadingsWindow;

class TRecording;

class TReadings : public QObject {
    Q_OBJECT
public:
    explicit TReadings(TForm1& form);
    ~TReadings() override;  // a recording is flushed and closed

    // The context menu and its actions, in order.
    QMenu* ContextMenu;
    QAction* ChartAction;       // "Readings chart", Ctrl+G
    QAction* RecordAction;      // "Record readings...", Ctrl+R
    QAction* StopRecordAction;  // "Stop recording", Ctrl+Shift+R; enabled while recording

    // Asks for the file to record to, offering `suggested`, and calls
    // answer with the path chosen, or an empty text when the user gives up.
    // It may answer later: the default is a file dialog that does not hold
    // up the reception loop while it is open. Tests put their own here.
    using FileQuestion = std::function<void(const QString& suggested, std::function<void(const QString& path)> answer)>;
    FileQuestion AskFileName;

    // Shows the readings window and raises it; activate: give it the focus.
    void ShowChart(bool activate = true);
    // Asks for a file and records to it.
    void RecordReadings();
    // The recording (app/recording.h), fed with every reading taken while
    // it records; the readings window shows its state.
    TRecording* Recorder;
    // Readings queued for the writer that make a recording started from now
    // on fail (TRecording::QueueReadings).
    size_t RecordQueueReadings;
    // What the menu and the window ask of the recording.
    bool StartRecording(const QString& path);
    void StopRecording();
    void WaitForWriter();
    bool Recording() const;
    bool Writing() const;
    QString RecordPath() const;
    uint64_t RecordRows() const;
    QString RecordError() const;

    // The readings window, null until first shown.
    TReadingsWindow* Window() const { return window_; }
    // The last minute's readings and their measurement, null until the
    // chart is first shown; from then on fed with every reading taken.
    zm4::measure::MeasuredSeries* Series() const { return series_.get(); }

    // zm4-readings-YYYYmmdd-HHMMSS.csv in the user's documents folder, or
    // the home folder where there is none; a whole path.
    static QString DefaultPath(const QDateTime& when);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Hook();
    void Take(const uint32_t* readings, size_t count, uint64_t readNs);
    void RecordingChanged();
    void WatchContextMenus(QObject* root);

    TForm1& form_;
    TReadingsWindow* window_ = nullptr;
    std::unique_ptr<zm4::measure::MeasuredSeries> series_;
    bool asking_ = false;  // a file question is open
    bool hooked_ = false;
};
