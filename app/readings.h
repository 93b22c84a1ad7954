// What the window does with the readings beside its own controls: the
// context menu (right mouse button anywhere on the window, or the Menu key)
// with the readings chart and the recording, their shortcuts, the store of
// the last minute's readings that the chart draws, and the recording of
// every reading to a CSV file. It takes the readings through
// TForm1::OnReadings, which it sets once the chart or a recording is first
// asked for; until then the reception loop pays nothing for it.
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

class TRecorder;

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
    // Records every reading from now on to path (CSV); false, with the
    // reason in RecordError(), when the file cannot be opened.
    bool StartRecording(const QString& path);
    // Takes no more readings; the rows still queued are written out and
    // the file closed on the writer's thread, without waiting for it.
    void StopRecording();
    // Stops, and waits until the rows queued are written out and the file
    // is closed (or the writer failed): for the end of a run.
    void WaitForWriter();

    bool Recording() const { return recording_; }
    // A recording is taking readings, or its writer is still writing them.
    bool Writing() const { return recorder_ != nullptr; }
    QString RecordPath() const { return path_; }
    // Rows written to the file of the current or the last recording.
    uint64_t RecordRows() const;
    // Readings queued for the writer that make the recording fail (a disk
    // or pipe that does not keep up).
    size_t RecordQueueReadings;
    // Why the last recording stopped or did not start; empty when it did not fail.
    QString RecordError() const { return error_; }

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
    void Take(const uint32_t* readings, size_t count, uint64_t readNs);  // recording.cpp
    void FailRecording(const std::string& reason);                       // recording.cpp
    void WriterEnded();                                                  // recording.cpp
    void DropWriter();                                                   // recording.cpp
    void RecordingChanged();
    void WatchContextMenus(QObject* root);

    TForm1& form_;
    TReadingsWindow* window_ = nullptr;
    std::unique_ptr<zm4::measure::MeasuredSeries> series_;
    std::unique_ptr<TRecorder> recorder_;
    bool recording_ = false;
    QString path_;
    QString error_;
    uint64_t rows_ = 0;     // of the last recording, once its writer is gone
    uint64_t startNs_ = 0;  // when the recording started
    bool asking_ = false;   // a file question is open
    bool hooked_ = false;
};
