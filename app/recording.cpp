#include "app/recording.h"

#include <QMetaObject>

#include "record/recorder.h"
#include "serial/clock.h"

TRecording::TRecording(QObject* parent) : QObject(parent), QueueReadings(TRecorder::DefaultQueueReadings) {}

TRecording::~TRecording() {
    Stop();
    recorder_.reset();  // rows bound for a file go out
}

bool TRecording::Start(const QString& path) {
    Stop();
    // A writer still finishing the last recording: rows for a file go out,
    // a pipe that holds them back is let go.
    if (recorder_) DropWriter();
    path_ = path;
    error_.clear();
    rows_ = 0;
    // UTF-8: the recorder's name for a file on Windows, and what Qt 6 takes
    // for file names on Linux.
    auto recorder = std::make_unique<TRecorder>(path.toStdString(), zm4::RecordFormat::Csv, QueueReadings, [this] {
        // On the writer thread: tell the window's thread.
        QMetaObject::invokeMethod(
            this, [this] { WriterEnded(); }, Qt::QueuedConnection);
    });
    if (recorder->Failed()) {
        error_ = QString::fromStdString(recorder->Error());
        emit Changed();
        emit Failed();
        return false;
    }
    recorder_ = std::move(recorder);
    recording_ = true;
    startNs_ = zm4::MonotonicNs();
    emit Changed();
    return true;
}

void TRecording::Stop() {
    if (!recording_) return;
    // The writer goes on with what is queued; the window does not wait.
    recording_ = false;
    recorder_->Finish();
    emit Changed();
}

void TRecording::Fail(const std::string& reason) {
    // The loop goes on; only the recording ends.
    error_ = QString::fromStdString(reason);
    recording_ = false;
    recorder_->GiveUp();
    emit Changed();
    emit Failed();
}

void TRecording::WriterEnded() {
    // A notice of a writer already let go is stale.
    if (!recorder_ || !recorder_->Ended()) return;
    if (recording_) Fail(recorder_->Error());  // only a failure ends it on its own
    DropWriter();
}

void TRecording::WaitForWriter() {
    if (!recorder_) return;
    Stop();
    recorder_->Wait();
    DropWriter();
}

void TRecording::DropWriter() {
    // Rows bound for a file go out; a pipe that holds them back is let go.
    recorder_->LetGo();
    rows_ = recorder_->RowsWritten();
    const bool failed = recorder_->Failed() && error_.isEmpty();
    if (failed) error_ = QString::fromStdString(recorder_->Error());
    recorder_.reset();
    emit Changed();
    if (failed) emit Failed();
}

uint64_t TRecording::Rows() const { return recorder_ ? recorder_->RowsWritten() : rows_; }

void TRecording::Take(const uint32_t* readings, size_t count, uint64_t readNs, double center, double halfRange) {
    if (!recording_) return;
    const double seconds = readNs > startNs_ ? static_cast<double>(readNs - startNs_) * 1e-9 : 0.0;
    if (!recorder_->Add(seconds, readings, count, center, halfRange)) Fail(recorder_->Error());
}
