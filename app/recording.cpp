// Recording every reading that the reception loop takes to a CSV file, in the
// rows that zm4ctl record writes too. The rows are written on the
// recorder's own thread (record/recorder.h).
#include <QFile>
#include <QMetaObject>

#include "app/Unit1.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "record/recorder.h"
#include "serial/clock.h"

bool TReadings::StartRecording(const QString& path) {
    StopRecording();
    // A writer still finishing the last recording: rows for a file go out,
    // a pipe that holds them back is let go.
    if (recorder_) DropWriter();
    path_ = path;
    error_.clear();
    rows_ = 0;
    // UTF-8: the recorder's name for a file on Windows, and what Qt 6 takes
    // for file names on Linux.
    auto recorder =
        std::make_unique<TRecorder>(path.toStdString(), zm4::RecordFormat::Csv, RecordQueueReadings, [this] {
            // On the writer thread: tell the window's thread.
            QMetaObject::invokeMethod(
                this, [this] { WriterEnded(); }, Qt::QueuedConnection);
        });
    if (recorder->Failed()) {
        error_ = QString::fromStdString(recorder->Error());
        RecordingChanged();
        ShowChart(false);  // where the reason is shown
        return false;
    }
    recorder_ = std::move(recorder);
    recording_ = true;
    startNs_ = zm4::MonotonicNs();
    Hook();
    RecordingChanged();
    return true;
}

void TReadings::StopRecording() {
    if (!recording_) return;
    // The writer goes on with what is queued; the window does not wait.
    recording_ = false;
    recorder_->Finish();
    RecordingChanged();
}

void TReadings::FailRecording(const std::string& reason) {
    // The loop goes on; only the recording ends.
    error_ = QString::fromStdString(reason);
    recording_ = false;
    recorder_->GiveUp();
    RecordingChanged();
    ShowChart(false);
}

void TReadings::WriterEnded() {
    // A notice of a writer already let go is stale.
    if (!recorder_ || !recorder_->Ended()) return;
    if (recording_) FailRecording(recorder_->Error());  // only a failure ends it on its own
    DropWriter();
}

void TReadings::WaitForWriter() {
    if (!recorder_) return;
    StopRecording();
    recorder_->Wait();
    DropWriter();
}

void TReadings::DropWriter() {
    // Rows bound for a file go out; a pipe that holds them back is let go.
    recorder_->LetGo();
    rows_ = recorder_->RowsWritten();
    const bool failed = recorder_->Failed() && error_.isEmpty();
    if (failed) error_ = QString::fromStdString(recorder_->Error());
    recorder_.reset();
    RecordingChanged();
    if (failed) ShowChart(false);
}

uint64_t TReadings::RecordRows() const { return recorder_ ? recorder_->RowsWritten() : rows_; }

void TReadings::Take(const uint32_t* readings, size_t count, uint64_t readNs) {
    if (store_) store_->Append(readings, count, readNs);
    if (!recording_) return;
    // The mm column follows the type as DisplEdit does.
    const double seconds = readNs > startNs_ ? static_cast<double>(readNs - startNs_) * 1e-9 : 0.0;
    if (!recorder_->Add(seconds, readings, count, form_.SensorCenter, form_.SensorHalfRange))
        FailRecording(recorder_->Error());
}
