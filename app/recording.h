// The recording of every reading taken to a CSV file, in the rows that
// zm4ctl record writes too, on the recorder's own thread (record/). An
// object of its own: TReadings feeds it the readings and offers it in the
// context menu; whoever shows its state listens to Changed.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

class TRecorder;

class TRecording : public QObject {
    Q_OBJECT
public:
    explicit TRecording(QObject* parent = nullptr);
    ~TRecording() override;  // rows bound for a file go out

    // Records every reading from now on to path (CSV); false, with the
    // reason in Error(), when the file cannot be opened.
    bool Start(const QString& path);
    // Takes no more readings; the rows still queued are written out and the
    // file closed on the writer's thread, without waiting for it.
    void Stop();
    // Stops, and waits until the rows queued are written out and the file
    // is closed (or the writer failed): for the end of a run.
    void WaitForWriter();
    // The readings of one read at readNs; the mm column in the range given
    // (center 0: none known).
    void Take(const uint32_t* readings, size_t count, uint64_t readNs, double center, double halfRange);

    bool Recording() const { return recording_; }
    // Taking readings, or its writer still writing them.
    bool Writing() const { return recorder_ != nullptr; }
    QString Path() const { return path_; }
    // Rows written to the file of the current or the last recording.
    uint64_t Rows() const;
    // Why the last recording stopped or did not start; empty when it did not fail.
    QString Error() const { return error_; }
    // Readings queued for the writer that make the recording fail (a disk
    // or pipe that does not keep up).
    size_t QueueReadings;

signals:
    // Started, stopped, failed, or its writer ended.
    void Changed();
    // It failed or could not start: the reason is worth showing.
    void Failed();

private:
    void Fail(const std::string& reason);
    void WriterEnded();
    void DropWriter();

    std::unique_ptr<TRecorder> recorder_;
    bool recording_ = false;
    QString path_;
    QString error_;
    uint64_t rows_ = 0;     // of the last recording, once its writer is gone
    uint64_t startNs_ = 0;  // when the recording started
};
