// Recording every reading that the reception loop takes to a CSV file, in the
// rows that zm4ctl record writes too.
#include "protocol/recording.h"

#include <QFile>
#include <QTimer>

#include "app/Unit1.h"
#include "app/readings.h"
#include "app/readings_window.h"
#include "serial/clock.h"

namespace {

constexpr uint64_t kFlushNs = 1'000'000'000ull;

}  // namespace

// The writer becomes writer_ only once the file is open and its header written, so after a failed
// start writer_ is null and Take records nothing.
bool TReadings::StartRecording(const QString& path) {
    StopRecording();
    path_ = path;
    error_.clear();
    rows_ = 0;
    auto writer = std::make_unique<zm4::ReadingWriter>(QFile::encodeName(path).toStdString(), zm4::RecordFormat::Csv);
    if (writer->ok()) {
        writer->SetRange(form_.SensorCenter, form_.SensorHalfRange);
        writer->WriteHeader();
    }
    // Catches a failed open as well as a failed header.
    if (!writer->ok()) {
        error_ = QString::fromStdString(writer->error());
        RecordingChanged();
        ShowChart(false);  // where the reason is shown
        return false;
    }
    writer_ = std::move(writer);
    startNs_ = lastFlushNs_ = zm4::MonotonicNs();
    Hook();
    RecordingChanged();
    return true;
}

// Does nothing without a writer, so StartRecording can call it unconditionally. The row count and
// error are fetched after Close and before the writer is destroyed.
void TReadings::StopRecording() {
    if (!writer_) return;
    const bool closed = writer_->Close();
    rows_ = writer_->rows();
    if (!closed) error_ = QString::fromStdString(writer_->error());
    writer_.reset();
    RecordingChanged();
    if (!closed) ShowChart(false);
}

// Needs a live writer_. The reason is copied first, as it may refer to text the writer owns.
void TReadings::FailRecording(const std::string& reason) {
    // The loop goes on; only the recording ends.
    error_ = QString::fromStdString(reason);
    rows_ = writer_->rows();
    writer_->Close();
    writer_.reset();
    RecordingChanged();
    ShowChart(false);
}

void TReadings::FlushRecording(uint64_t nowNs) {
    if (!writer_) return;
    lastFlushNs_ = nowNs;
    if (!writer_->Flush()) FailRecording(writer_->error());
}

// The store gets the readings whether or not a recording runs. All readings of one call share one
// time.
void TReadings::Take(const uint32_t* readings, size_t count, uint64_t readNs) {
    if (store_) store_->Append(readings, count, readNs);
    if (!writer_) return;
    // The mm column follows the type as DisplEdit does.
    writer_->SetRange(form_.SensorCenter, form_.SensorHalfRange);
    // The subtraction is unsigned: a read stamped before the start would wrap to a huge time, so
    // it counts as 0. A read 2,500,000,000 ns after the start gives 2.5.
    const double seconds = readNs > startNs_ ? static_cast<double>(readNs - startNs_) * 1e-9 : 0.0;
    for (size_t i = 0; i < count; ++i) {
        if (!writer_->Add(seconds, readings[i])) {
            FailRecording(writer_->error());
            // FailRecording has destroyed the writer, so nothing below may touch it.
            return;
        }
    }
    rows_ = writer_->rows();
    if (readNs > lastFlushNs_ && readNs - lastFlushNs_ >= kFlushNs) FlushRecording(readNs);
}
