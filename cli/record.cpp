// zm4ctl record: the sensor's continuous output into a file, every reading a
// row, at a given rate or hunting for it as the window's reception loop does.
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "cli/acquire.h"
#include "cli/commands.h"
#include "cli/platform.h"
#include "cli/session.h"
#include "protocol/readout.h"

namespace zm4::cli {

namespace {

// The rows into the output, which is opened (and so truncated) only once the
// first reading is in hand: a run that takes none leaves an existing file as
// it was. Twice a second what is recorded goes out (a reader of a pipe sees
// it while the recording runs), and the progress line.
class RecordSink : public AcquireSink {
public:
    explicit RecordSink(const RecordOptions& options) : o_(options) {
        // Progress never mixes into rows on the same terminal.
        progress_ = !o_.quiet && StderrIsTerminal() && !(o_.output.empty() && StdoutIsStderrTerminal());
    }

    void Started(const AcquireState& state) override {
        type_ = state.type;
        lastProgressT_ = 0;
    }

    void Batch(std::span<const uint32_t> readings, const AcquireState& state) override {
        if (!writer_) Open();
        for (const uint32_t reading : readings)
            if (!writer_->Add(state.t_s, reading)) WriteFailed();
    }

    void Tick(const AcquireState& state) override {
        if (writer_ && !writer_->Flush()) WriteFailed();
        if (progress_ && state.started) ShowProgress(state);
    }

    void Notice(const std::string& text) override {
        EndProgress();
        AcquireSink::Notice(text);
    }

    // The end of the output; a failure to write it joins the result.
    void Close(AcquireResult& result) {
        EndProgress();
        if (writer_ && !writer_->Close() && !result.failure) result.failure = WriteFailure();
    }

    uint64_t BytesWritten() const { return writer_ ? writer_->bytes() : 0; }

private:
    void Open() {
        writer_ = o_.output.empty() ? std::make_unique<ReadingWriter>(stdout, o_.format)
                                    : std::make_unique<ReadingWriter>(o_.output, o_.format);
        if (!writer_->ok()) throw Failure{ExitFailed, o_.output + ": cannot write: " + writer_->error()};
        if (type_ >= 0) writer_->SetRange(TypeTable[type_].center, TypeTable[type_].halfRange);
        if (!writer_->WriteHeader()) WriteFailed();
    }

    void ShowProgress(const AcquireState& state) {
        const double interval = state.t_s - lastProgressT_;
        const double perSecond = interval > 0 ? static_cast<double>(state.readings - lastRows_) / interval : 0.0;
        lastProgressT_ = state.t_s;
        lastRows_ = state.readings;
        std::string text(1, '\r');
        text += Fixed(state.t_s, 1) + " s  " + std::to_string(state.readings) + " readings  " + Fixed(perSecond, 0) +
                " readings/s  " + std::to_string(state.lineErrors) + " line errors  " + std::to_string(state.rate) +
                " bit/s";
        const size_t width = text.size();
        // Cover what a longer line before left.
        if (width < progressWidth_) text.append(progressWidth_ - width, ' ');
        progressWidth_ = width;
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }

    void EndProgress() {
        if (progressWidth_ == 0) return;
        std::string blank(progressWidth_ + 2, ' ');
        blank.front() = blank.back() = '\r';
        std::fputs(blank.c_str(), stderr);
        progressWidth_ = 0;
    }

    Failure WriteFailure() const {
        return Failure{ExitFailed, (o_.output.empty() ? std::string("stdout") : o_.output) + ": " + writer_->error()};
    }
    [[noreturn]] void WriteFailed() const { throw WriteFailure(); }

    const RecordOptions& o_;
    std::unique_ptr<ReadingWriter> writer_;
    int type_ = -1;
    double lastProgressT_ = 0;
    uint64_t lastRows_ = 0;
    bool progress_ = false;
    size_t progressWidth_ = 0;
};

}  // namespace

int Record(SerialSystem& system, const std::string& path, const RecordOptions& options) {
    Session session(system, path);
    RecordSink sink(options);
    Acquisition acquisition(session, options.acquire);
    AcquireResult result = acquisition.Run(sink);
    sink.Close(result);
    return Conclude(session.path(), result, ", " + std::to_string(sink.BytesWritten()) + " bytes written",
                    options.quiet);
}

}  // namespace zm4::cli
