// zm4ctl stats and zm4ctl spectrum. The values are the millimetres of each
// reading for the sensor's type in full precision, from a port (the
// acquisition that record uses) or from a recording's reading column.
#include "cli/measure_commands.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cli/acquire.h"
#include "cli/options.h"
#include "cli/part_options.h"
#include "cli/session.h"
#include "measure/filters.h"
#include "measure/part_log.h"
#include "measure/parts.h"
#include "measure/pipeline.h"
#include "measure/spectrum.h"
#include "measure/statistics.h"
#include "measure/time_steps.h"
#include "measure/values.h"
#include "protocol/exception.h"
#include "protocol/readout.h"
#include "protocol/rows.h"

namespace zm4::cli {

namespace {

using measure::FilterSpec;
using measure::Limits;

// ---- where the values come from ----------------------------------------------

// Each value with the time of its reading (seconds since the first); false
// when no more are wanted.
using ValueFn = std::function<bool(double t, double mm)>;

// What stats, spectrum and parts have in common. After CheckSource exactly one of acquire.path and
// input is filled, and the commands use input to tell a file from a port.
struct SourceArgs {
    AcquireArgs acquire;
    std::string input;
    // The options that only a port takes, to refuse them with --input.
    std::vector<CLI::Option*> portOnly;
};

// What a source delivered.
struct Delivered {
    // For a port, what the acquisition counted; for a file, the rows handed over. It can differ
    // from the number of values, since a filter may need several readings before it gives one.
    uint64_t readings = 0;
    double readingsPerS = 0;  // 0: cannot be told
    std::string name;         // the port's path or the file's name
    std::string unsteady;     // why a file's times tell no rate; empty when they do
};

// Hands every reading of the port to each as it is read.
class ValueSink : public AcquireSink {
public:
    // Stores references and copies nothing, so the arguments must outlive the sink.
    ValueSink(const std::string& path, const ValueFn& each, Acquisition& acquisition)
        : path_(path), each_(each), acquisition_(acquisition) {}

    // Batch converts with type_, which is -1 until this has run. An unknown type therefore ends
    // the command here, as no reading could be turned into millimetres.
    void Started(const AcquireState& state) override {
        type_ = state.type;
        if (type_ < 0) throw Failure{ExitFailed, path_ + ": the sensor's type is not known"};
    }
    // The readings of one batch share one time, that of the state: three readings that arrive with
    // t_s 0.25 are handed over as three values at 0.25.
    void Batch(std::span<const uint32_t> readings, const AcquireState& state) override {
        // Zero means that no batch has been counted yet, so an empty one is passed over and the
        // first with readings sets the figure.
        if (firstBatch_ == 0) firstBatch_ = readings.size();
        // Readings still on their way after enough are left alone.
        for (const uint32_t r : readings) {
            if (enough_) return;
            if (!each_(state.t_s, measure::ReadingMm(r, type_))) {
                enough_ = true;
                // Stop asks the acquisition to end with success. The flag is needed besides,
                // because the rest of this batch, and perhaps further batches, still pass through
                // here.
                acquisition_.Stop(ExitOk);
            }
        }
    }

    // Readings of the first read: they came before the time is taken.
    uint64_t FirstBatch() const { return firstBatch_; }

private:
    const std::string& path_;
    const ValueFn& each_;
    Acquisition& acquisition_;
    bool enough_ = false;
    int type_ = -1;
    uint64_t firstBatch_ = 0;
};

// The status is a separate result because a Delivered is returned even when the acquisition
// failed. Parts makes use of that, to sum up the parts written before the failure; Deliver throws
// the figures away instead.
Delivered FromPort(SerialSystem& system, const AcquireArgs& args, const ValueFn& each, int& status) {
    Session session(system, args.path);
    Acquisition acquisition(session, args.options);
    ValueSink sink(session.path(), each, acquisition);
    // Values reach each from within this call; when it returns, the delivery is over.
    const AcquireResult result = acquisition.Run(sink);
    // The figures are the summary: only failures and "no readings" go to stderr.
    status = Conclude(session.path(), result, "", true);
    Delivered d;
    d.name = session.path();
    d.readings = result.readings;
    // The size of the first batch goes in so that the readings that had gathered before the
    // clock's first time can be told from those that came during the measured span.
    d.readingsPerS = measure::RateOfReads(result.readings, sink.FirstBatch(), result.firstS, result.lastS);
    return d;
}

// Reads the recording at path; each row's millimetres come from its reading
// column and the type: typeIndex, or else the one type that the mm column
// fits. Rows are held back only until the type is known. A row whose mm
// does not fit its reading for the type is a malformed line; a last line cut
// off is left out with a warning.
Delivered FromFile(const std::string& path, int typeIndex, uint64_t limit, const ValueFn& each) {
    // A directory can often be opened for reading and fails only at the first read, which would
    // look like an empty recording. So it is refused first, with the text of EISDIR since no call
    // has set errno. If stat itself fails, the open below gives the reason.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure{ExitCannotOpen, path + ": cannot open: " + std::strerror(EISDIR)};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{ExitCannotOpen, path + ": cannot open: " + std::strerror(errno)};

    Delivered d;
    d.name = path;
    int type = typeIndex;
    std::vector<ReadingRow> waiting;
    double first = 0, last = 0;
    // Uses type by reference, so it may be called only once type is known. The reading is counted
    // before each is asked, so the one that ends the delivery counts too, and first and last span
    // exactly the delivered rows.
    const auto deliver = [&](const ReadingRow& row) {
        if (d.readings == 0) first = row.seconds;
        last = row.seconds;
        ++d.readings;
        return each(row.seconds, measure::ReadingMm(row.reading, type));
    };
    RecordingReader reader(in, typeIndex);
    ReadingRow row;
    // Rows read, including those held back; d.readings counts only the delivered ones. The limit
    // and the check for an unknown type need this one.
    uint64_t rows = 0;
    measure::TimeSteps times;
    // The limit is tested before the next row is read: with a limit of 10 the eleventh row is
    // never looked at, so a malformed line there does no harm. A limit of 0 reads to the end.
    while ((limit == 0 || rows < limit) && reader.Next(row)) {
        ++rows;
        // Done before the type is settled, so the times of rows held back are judged as well.
        times.Add(row.seconds, reader.line());
        if (type < 0) {
            // The reader may learn the type from any row. If the fourth row settles it, rows 1 to
            // 3 are waiting; they are delivered first and the fourth follows below, which keeps
            // the order of the file.
            type = reader.type();
            if (type < 0) {
                waiting.push_back(row);
                continue;
            }
            bool more = true;
            for (const ReadingRow& w : waiting)
                if (more) more = deliver(w);
            waiting.clear();
            // The held rows were already enough, so the current one is not delivered.
            if (!more) break;
        }
        if (!deliver(row)) break;
    }
    // Next returns false both at the end and at a bad line; only the error text tells them apart.
    // It is looked at before the checks below, because a bad line may be the very reason why the
    // type is unknown or no reading came.
    if (!reader.error().empty()) throw Failure{ExitFailed, path + ": " + reader.error()};
    if (!reader.warning().empty()) std::fputs(("zm4ctl: " + path + ": " + reader.warning() + "\n").c_str(), stderr);
    // The rows were read but are all still waiting, as more than one type is possible. This is a
    // usage error because the user can settle it with --type.
    if (type < 0 && rows > 0)
        throw Failure{ExitUsage, path + ": the mm column does not tell the sensor's type; --type N is needed"};
    if (d.readings == 0) throw Failure{ExitFailed, path + ": no readings"};
    // Times that do not run steadily tell no rate: a gap would make one up.
    d.unsteady = times.Fault();
    // Left at 0, which the callers take as unknown, when the times have a fault.
    if (d.unsteady.empty()) d.readingsPerS = measure::RateOfRows(d.readings, first, last);
    return d;
}

// The values of the source, or the exit status that ends the command.
std::optional<Delivered> Deliver(SerialSystem& system, SourceArgs& source, const ValueFn& each, int& status) {
    status = ExitOk;
    if (!source.input.empty()) {
        // The type and the count apply to a recording too: the count limits the rows. That is why
        // neither stands in portOnly.
        const AcquireOptions& o = source.acquire.options;
        return FromFile(source.input, o.type, o.count, each);
    }
    Delivered d = FromPort(system, source.acquire, each, status);
    // Conclude has already reported the failure, so the caller only passes the status on and
    // prints no figures. A file never gets this far with a failure, since FromFile throws.
    if (status != ExitOk) return std::nullopt;
    return d;
}

// Either PORT or --input; the port's options only with a port.
std::string SourceError(const SourceArgs& source) {
    const bool port = !source.acquire.path.empty();
    const bool file = !source.input.empty();
    if (port && file) return "a PORT or --input FILE, not both";
    if (!port && !file) return "a PORT or --input FILE is needed";
    // count() is above zero only when the option stood on the command line, so defaults do not
    // matter here: "stats --input run.csv --hunt" is refused, a plain "stats --input run.csv" is
    // not. The first such option is named.
    if (file)
        for (const CLI::Option* o : source.portOnly)
            if (o->count() > 0) return o->get_name() + " takes readings from a port; not with --input";
    return {};
}

// A usage error of the source ends the command with status 2.
void CheckSource(const SourceArgs& source, const std::string& command) {
    // Runs as part of the command, after CLI11 is done, so UsageMessage has no part in it. The
    // hint about --help is therefore added here, and Run prints the text.
    const std::string error = SourceError(source);
    if (!error.empty()) throw Failure{ExitUsage, error + "\nRun 'zm4ctl " + command + " --help' for more."};
}

void AddSourceOptions(CLI::App* sub, SourceArgs& source, double defaultSeconds) {
    AddAcquireOptions(sub, source.acquire, defaultSeconds);
    // CLI11 must not insist on PORT, because --input can stand in for it; CheckSource demands one
    // of the two instead.
    sub->get_option("PORT")->required(false);
    // One end: a time or a count.
    sub->get_option("--duration")->excludes(sub->get_option("--count"));
    // get_option throws for a name that is not there, so these have to match what
    // AddAcquireOptions registers. The pointers belong to the app, which main keeps until the
    // command has run.
    for (const char* name : {"--rate", "--hunt", "--duration", "--keep-streaming"})
        source.portOnly.push_back(sub->get_option(name));
    sub->add_option("--input", source.input, "A recording (csv or jsonl, as record writes it) instead of a port")
        ->type_name("FILE");
}

// ---- output --------------------------------------------------------------------

// A number that reads back to the same double; null when not finite.
std::string Json(double value) {
    // JSON has no way to write an infinity or a NaN.
    if (!std::isfinite(value)) return "null";
    char text[64];
    // Without a precision to_chars writes the shortest text that reads back the same, so 0.1 stays
    // "0.1", and it pays no heed to the locale. It adds no zero byte, hence the string is built up
    // to end.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("null");
}
std::string Json(const std::optional<double>& value) { return value ? Json(*value) : "null"; }

std::string Text(const std::optional<double>& value, int decimals) {
    return value ? Fixed(*value, decimals) : std::string("none");
}

// Returns ExitOk or throws, so a caller may ignore the result, as Stats does, without losing a
// failed write.
int Output(const std::string& text) {
    if (Print(text)) return ExitOk;
    throw Failure{ExitFailed, std::string("stdout: ") + std::strerror(errno)};
}

// ---- stats -------------------------------------------------------------------------

struct StatsArgs {
    SourceArgs source;
    bool zero = false;
    // Optional, because 0 is a reading a master may have and must differ from the option not being
    // given.
    std::optional<double> master;
    std::string filter = "none";
    std::string limits;
    std::string format = "text";
};

// One line of a summary for a person: the name in a column of 13, the value.
void AddFigure(std::string& t, const char* name, const std::string& value) {
    t += name;
    // Names must be no longer than 13 characters, as the difference is unsigned. "readings/s" has
    // 10 and gets 3 spaces.
    t.append(13 - std::strlen(name), ' ');
    t += value;
    t += '\n';
}

// Expects at least one value; Stats has thrown before this when there are none.
std::string StatsText(const measure::Pipeline& p, const Delivered& d) {
    const measure::Statistics& s = p.statistics();
    std::string t;
    const auto line = [&t](const char* name, const std::string& value) { AddFigure(t, name, value); };
    line("count", std::to_string(s.Count()));
    line("mean", Fixed(s.Mean(), 6) + " mm");
    line("std dev", s.StdDev() ? Fixed(*s.StdDev(), 6) + " mm" : "none");
    line("min", Fixed(s.Min(), 6) + " mm");
    line("max", Fixed(s.Max(), 6) + " mm");
    line("p-p", Fixed(s.PeakToPeak(), 6) + " mm");
    line("readings/s", d.readingsPerS > 0 ? Fixed(d.readingsPerS, 1) : "unknown");
    // The judged figures appear only when limits were set, here as in StatsJson; without them the
    // lines are missing rather than empty.
    if (const auto& l = p.limits()) {
        const measure::LimitCounts& c = p.counts();
        const measure::Capability cap = p.capability();
        line("limits", Fixed(l->low, 6) + " .. " + Fixed(l->high, 6) + " mm");
        line("below", std::to_string(c.below));
        line("within", std::to_string(c.within));
        line("above", std::to_string(c.above));
        line("Cp", Text(cap.cp, 3));
        line("Cpk", Text(cap.cpk, 3));
        line("judgement", c.Outside() == 0 ? "all OK" : std::to_string(c.Outside()) + " NG");
    }
    return t;
}

// Numbers go out in full precision, unlike the text form with its 6 decimals. A figure that does
// not exist is null, while the keys that concern limits are left out altogether when none are set.
std::string StatsJson(const measure::Pipeline& p, const Delivered& d) {
    const measure::Statistics& s = p.statistics();
    std::string j = "{\"count\":" + std::to_string(s.Count()) + ",\"mean_mm\":" + Json(s.Mean()) +
                    ",\"std_mm\":" + Json(s.StdDev()) + ",\"min_mm\":" + Json(s.Min()) +
                    ",\"max_mm\":" + Json(s.Max()) + ",\"pp_mm\":" + Json(s.PeakToPeak()) +
                    ",\"readings_per_s\":" + (d.readingsPerS > 0 ? Json(d.readingsPerS) : "null");
    if (const auto& l = p.limits()) {
        const measure::LimitCounts& c = p.counts();
        const measure::Capability cap = p.capability();
        j += ",\"low_mm\":" + Json(l->low) + ",\"high_mm\":" + Json(l->high) + ",\"below\":" + std::to_string(c.below) +
             ",\"within\":" + std::to_string(c.within) + ",\"above\":" + std::to_string(c.above) +
             ",\"cp\":" + Json(cap.cp) + ",\"cpk\":" + Json(cap.cpk);
    }
    return j + "}\n";
}

int Stats(SerialSystem& system, StatsArgs& a) {
    // Comes first, so that a wrong call is refused before a port is opened.
    CheckSource(a.source, "stats");
    FilterSpec filter;
    std::string error;
    // The result can be ignored: FilterCheck ran the same parser on any text the user gave, and
    // the default is "none".
    measure::ParseFilter(a.filter, filter, error);  // checked while parsing
    measure::Pipeline pipeline(filter);
    if (!a.limits.empty()) {
        Limits limits;
        measure::ParseLimits(a.limits, limits, error);
        pipeline.SetLimits(limits);
    }
    // Both are set before the first value is pushed, because the reference is taken from the first
    // 100. The options exclude each other, so at most one of the two calls is made.
    if (a.zero) pipeline.Zero();
    if (a.master) pipeline.Master(*a.master);

    int status = ExitOk;
    const std::optional<Delivered> d = Deliver(
        system, a.source,
        [&pipeline](double t, double mm) {
            pipeline.Push(t, mm);
            // Never asks for an end: that comes from the duration, the count, a signal or the end
            // of the file.
            return true;
        },
        status);
    if (!d) return status;
    // Tells the pipeline that no more values follow; this has to happen before the statistics are
    // read.
    pipeline.Finish();
    if (!d->unsteady.empty())
        std::fputs(("zm4ctl: " + d->name + ": readings/s unknown: " + d->unsteady + "\n").c_str(), stderr);
    // Reached when the filter got too few readings to give a value. With --filter median:5 and 3
    // readings the message says 3 readings and that 5 are needed.
    if (pipeline.statistics().Count() == 0)
        throw Failure{ExitFailed, d->name + ": no values: " + std::to_string(d->readings) + " readings, " +
                                      measure::FilterText(filter) + " needs " + std::to_string(filter.n)};
    Output(a.format == "json" ? StatsJson(pipeline, *d) : StatsText(pipeline, *d));
    // Judged after the output, so status 4 comes together with the figures and does not replace
    // them.
    return pipeline.limits() && pipeline.counts().Outside() > 0 ? ExitOutsideLimits : ExitOk;
}

// ---- spectrum ------------------------------------------------------------------------

struct SpectrumArgs {
    SourceArgs source;
    double sampleRate = 0;  // 0: measured
    size_t size = measure::kSpectrumDefaultSize;
    size_t peaks = 5;
    std::string format = "text";
};

std::string SpectrumJson(const measure::Spectrum& s, const std::vector<measure::Peak>& peaks) {
    std::string j = "{\"sample_rate_hz\":" + Json(s.sampleRateHz) + ",\"size\":" + std::to_string(s.size) +
                    ",\"segments\":" + std::to_string(s.segments) + ",\"bin_hz\":" + Json(s.binHz) + ",\"peaks\":[";
    // The comma goes before each peak but the first, so an empty list gives a valid empty array.
    for (size_t i = 0; i < peaks.size(); ++i)
        j += std::string(i ? "," : "") + "{\"hz\":" + Json(peaks[i].hz) +
             ",\"amplitude_mm\":" + Json(peaks[i].amplitude) + "}";
    return j + "]}\n";
}

std::string SpectrumCsv(const measure::Spectrum& s) {
    std::string c = "hz,amplitude_mm\n";
    c.reserve(c.size() + s.amplitude.size() * 32);
    // The frequency is computed from the index and not added up, so no rounding error builds up:
    // with a bin of 2 Hz, row 3 stands at 6 Hz.
    for (size_t k = 0; k < s.amplitude.size(); ++k)
        c += Json(static_cast<double>(k) * s.binHz) + "," + Json(s.amplitude[k]) + "\n";
    return c;
}

std::string SpectrumText(const measure::Spectrum& s, const std::vector<measure::Peak>& peaks) {
    std::string t = "sample rate " + Fixed(s.sampleRateHz, 1) + " Hz, N " + std::to_string(s.size) + ", " +
                    std::to_string(s.segments) + (s.segments == 1 ? " segment" : " segments") + ", bin " +
                    Fixed(s.binHz, 4) + " Hz\n";
    if (peaks.empty()) return t + "no peaks\n";
    t += "          hz  amplitude mm\n";
    for (const measure::Peak& p : peaks) {
        const std::string hz = Fixed(p.hz, 3), mm = Fixed(p.amplitude, 6);
        // The widths 12 and 14 are those of the header line above. A longer number is not cut; it
        // only pushes its row to the right.
        t += std::string(hz.size() < 12 ? 12 - hz.size() : 0, ' ') + hz;
        t += std::string(mm.size() < 14 ? 14 - mm.size() : 0, ' ') + mm + "\n";
    }
    return t;
}

int Spectrum(SerialSystem& system, SpectrumArgs& a) {
    CheckSource(a.source, "spectrum");
    // The segments are formed as the values arrive, without the times: the values count as evenly
    // spaced, and the rate is needed only at the end to turn bins into hertz.
    measure::Welch welch(a.size);
    int status = ExitOk;
    const std::optional<Delivered> d = Deliver(
        system, a.source,
        [&welch](double, double mm) {
            welch.Push(mm);
            return true;
        },
        status);
    if (!d) return status;
    // One full segment is the least that gives a spectrum: 5000 readings with --size 8192 end
    // here.
    if (welch.Segments() == 0)
        throw Failure{ExitFailed, d->name + ": " + std::to_string(d->readings) + " readings; --size " +
                                      std::to_string(a.size) + " needs at least " + std::to_string(a.size)};
    // Evenly spaced values are the basis of the spectrum, so a recording with a gap is refused
    // unless the user gives the rate and thereby takes them as even. The negated comparison treats
    // a NaN like a rate not given.
    if (!(a.sampleRate > 0) && !d->unsteady.empty())
        throw Failure{ExitFailed, d->name + ": the times do not run steadily: " + d->unsteady +
                                      "; --sample-rate takes the readings as evenly spaced"};
    const double rate = a.sampleRate > 0 ? a.sampleRate : d->readingsPerS;
    // The rate is still 0 when none was given and the readings did not yield one, and without it
    // no bin has a frequency.
    if (!(rate > 0))
        throw Failure{ExitFailed, d->name + ": the sample rate cannot be told from the readings; give --sample-rate"};
    const measure::Spectrum s = welch.Result(rate);
    // CSV lists the bins themselves, so the search for peaks is skipped and --peaks has no effect
    // on it.
    if (a.format == "csv") return Output(SpectrumCsv(s));
    const std::vector<measure::Peak> peaks = measure::FindPeaks(s, a.peaks);
    if (a.format == "json") return Output(SpectrumJson(s, peaks));
    std::string text = SpectrumText(s, peaks);
    // Only possible with --sample-rate, as the check above has stopped the other case. The note
    // goes in right after the first line, which SpectrumText ends with a line break in each of its
    // forms.
    if (!d->unsteady.empty())
        text.insert(text.find('\n') + 1, "readings taken as evenly spaced (" + d->unsteady + ")\n");
    return Output(text);
}

// ---- parts -------------------------------------------------------------------------

struct PartsArgs {
    SourceArgs source;
    uint64_t count = 0;  // parts; 0: no end but the readings'
    bool zero = false;
    std::optional<double> master;
    std::string filter = "none";
    PartOptions part;
    std::string output;  // empty: stdout
    std::string format = "text";
};

// The parts as rows, each flushed as it comes; the output is opened (and so
// truncated) with the first part, as record does.
class PartRows {
public:
    // Keeps references to both texts, so the PartsArgs they come from must outlive the rows.
    PartRows(const std::string& path, const std::string& format) : path_(path), format_(format) {}
    ~PartRows() {
        // For the paths where an exception skips Close. After Close file_ is null, so a file is
        // never closed twice, and stdout is not closed at all.
        if (file_ && file_ != stdout) std::fclose(file_);
    }
    // A copy would hold the same FILE and close it a second time.
    PartRows(const PartRows&) = delete;
    PartRows& operator=(const PartRows&) = delete;

    void Write(const measure::Part& p) {
        std::string text;
        // Until the first part nothing is opened, so a run that finds no part leaves an existing
        // file as it was. The heading is put in front of that first row and written with it; jsonl
        // has none.
        if (!file_) {
            file_ = path_.empty() ? stdout : std::fopen(path_.c_str(), "wb");
            if (!file_) throw Failure{ExitCannotOpen, path_ + ": cannot open: " + std::strerror(errno)};
            if (format_ == "csv") text = std::string(measure::kPartCsvHeader) + "\n";
            if (format_ == "text") text = "  part    start s      end s  readings      value mm  judgement\n";
        }
        if (format_ == "csv")
            text += measure::PartCsvRow(p) + "\n";
        else if (format_ == "jsonl")
            text += measure::PartJson(p) + "\n";
        else
            text += TextRow(p);
        // The flush lets a reader of a pipe see a part as soon as it ends, and makes a full disk
        // show up at the row concerned rather than at the close.
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0)
            throw Failure{ExitFailed, (path_.empty() ? std::string("stdout") : path_) + ": " + std::strerror(errno)};
    }

    // Closes a file; false with errno when its end could not be written.
    bool Close() {
        // True also when no part came and nothing was opened.
        if (!file_ || file_ == stdout) return true;
        const bool ok = std::fclose(file_) == 0;
        // Cleared even when fclose failed, since the stream must not be used afterwards in either
        // case.
        file_ = nullptr;
        return ok;
    }

private:
    static std::string Right(const std::string& text, size_t width) {
        return std::string(text.size() < width ? width - text.size() : 0, ' ') + text;
    }
    static std::string TextRow(const measure::Part& p) {
        // The widths 6, 11, 11, 10 and 14 are those of the heading in Write; change them together.
        // A part without a value shows "none", and one without a judgement leaves the last column
        // blank.
        return Right(std::to_string(p.number), 6) + Right(Fixed(p.startS, 3), 11) + Right(Fixed(p.endS, 3), 11) +
               Right(std::to_string(p.readings), 10) + Right(Text(p.value, 6), 14) + "  " +
               (p.judgement ? measure::JudgementText(*p.judgement) : "") + "\n";
    }

    const std::string& path_;
    const std::string& format_;
    FILE* file_ = nullptr;
};

std::string PartsSummary(const measure::PartFinder& finder) {
    const measure::PartFigures f = finder.Figures();
    const measure::PartSettings& settings = finder.settings();
    std::string t;
    const auto line = [&t](const char* name, const std::string& value) { AddFigure(t, name, value); };
    line("parts", std::to_string(f.count));
    line("incomplete", std::to_string(f.incomplete));
    const measure::Statistics& v = f.values;
    // Shown only when some parts gave no value: of 10 parts with 8 values it says 2. The
    // comparison also keeps the unsigned difference from wrapping.
    if (v.Count() < f.count) line("no value", std::to_string(f.count - v.Count()));
    if (v.Count() > 0) {
        line("mean", Fixed(v.Mean(), 6) + " mm");
        line("std dev", v.StdDev() ? Fixed(*v.StdDev(), 6) + " mm" : "none");
        line("min", Fixed(v.Min(), 6) + " mm");
        line("max", Fixed(v.Max(), 6) + " mm");
    }
    if (const auto& l = settings.limits) {
        line("limits", Fixed(l->low, 6) + " .. " + Fixed(l->high, 6) + " mm");
        line("OK", std::to_string(f.ok));
        line("NG", std::to_string(f.ng));
        line("Cp", Text(f.capability.cp, 3));
        line("Cpk", Text(f.capability.cpk, 3));
    }
    // The chart is absent when there are no figures for it, and its four lines with it.
    if (f.chart) {
        line("centre", Fixed(f.chart->centre, 6) + " mm");
        line("mean MR", Fixed(f.chart->meanMovingRange, 6) + " mm");
        line("control", Fixed(f.chart->lower, 6) + " .. " + Fixed(f.chart->upper, 6) + " mm");
        line("outside", std::to_string(f.chart->outside));
    }
    return t;
}

int Parts(SerialSystem& system, PartsArgs& a) {
    CheckSource(a.source, "parts");
    // Each text was checked while parsing.
    std::string error;
    FilterSpec filter;
    measure::ParseFilter(a.filter, filter, error);
    const measure::PartSettings settings = a.part.Settings();
    measure::Pipeline pipeline(filter);
    if (a.zero) pipeline.Zero();
    if (a.master) pipeline.Master(*a.master);
    measure::PartFinder finder(settings);
    PartRows rows(a.output, a.format);
    // The one signal that runs against the flow of values: the finder's sink sets it, the
    // pipeline's sink then holds values back, and the source is told to stop by the false it gets.
    bool enough = false;
    // The path of a value is source, pipeline, finder, rows. Both sinks are set before the
    // delivery starts, and a part is written from inside the push of the value that ended it.
    finder.SetSink([&](const measure::Part& p) {
        rows.Write(p);
        // With --count 3 the part numbered 3 is still written and then sets the flag.
        if (a.count > 0 && p.number >= a.count) enough = true;
    });
    pipeline.SetSink([&](double t, double value) {
        if (!enough) finder.Push(t, value);
    });

    int status = ExitOk;
    Delivered d;
    // Does not go through Deliver, which drops everything when the port fails: here rows may
    // already be out, and their summary is still wanted. The limit for a file is 0 because --count
    // means parts.
    if (!a.source.input.empty()) {
        d = FromFile(a.source.input, a.source.acquire.options.type, 0, [&](double t, double mm) {
            pipeline.Push(t, mm);
            return !enough;
        });
    } else {
        d = FromPort(
            system, a.source.acquire,
            [&](double t, double mm) {
                pipeline.Push(t, mm);
                return !enough;
            },
            status);
    }
    // Finished in the order of the flow, since the pipeline may still hand values to the finder.
    // After the last wanted part neither is finished, so what followed it is not counted as a
    // further or an incomplete part.
    if (!enough) {
        pipeline.Finish();
        finder.Finish();
    }
    // Close is called in any case, but its failure is told only when there is none from the port;
    // that one came first and keeps its status.
    if (!rows.Close() && status == ExitOk) throw Failure{ExitFailed, a.output + ": " + std::strerror(errno)};
    if (finder.Count() == 0) {
        // A failure of the port has been told already.
        if (status != ExitOk) return status;
        throw Failure{ExitFailed, d.name + ": no complete part: " + std::to_string(d.readings) + " readings, " +
                                      std::to_string(pipeline.statistics().Count()) + " values, " +
                                      std::to_string(finder.Incomplete()) + " incomplete"};
    }
    // On stderr, so that stdout carries the rows alone and can be piped on.
    std::fputs(PartsSummary(finder).c_str(), stderr);
    // A failure of the port outranks status 4: the parts seen may not be all there were.
    if (status != ExitOk) return status;
    return settings.limits && finder.Figures().ng > 0 ? ExitOutsideLimits : ExitOk;
}

// ---- option checks -------------------------------------------------------------------

constexpr double kLeastSampleRateHz = 1e-3;

// An empty result means accepted; otherwise the parser's own text becomes the usage message.
// Because it is the parser that Stats and Parts call, what passes here also parses there. The
// empty description keeps the check out of the help.
CLI::Validator FilterCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            FilterSpec setting;
            std::string error;
            return measure::ParseFilter(text, setting, error) ? std::string() : error;
        },
        "");
}

CLI::Validator LimitsCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            Limits limits;
            std::string error;
            return measure::ParseLimits(text, limits, error) ? std::string() : error;
        },
        "");
}

CLI::Validator SizeCheck() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            size_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // Comparing end with the end of the text refuses trailing characters, so "8192k" fails
            // although 8192 was read. A number too large for size_t fails through ec.
            if (ec == std::errc() && end == text.data() + text.size() && measure::ValidSpectrumSize(n)) return {};
            return "--size must be a power of two from 256 to 1048576: " + text;
        },
        "");
}

}  // namespace

void AddMeasureCommands(CLI::App& app, Invocation& call) {
    CLI::App* stats = app.add_subcommand("stats", "Statistics of the readings in mm, with limits and Cp/Cpk");
    stats->footer(
        "Values: the millimetres of each reading, then --zero or --master, then --filter, then\n"
        "statistics and --limits. Exit status 4 when --limits is given and a value lies outside them.");
    // Shared by the callback, the stored command and the --master function, because the options
    // are filled and read after this function has returned. The other two commands do the same.
    auto s = std::make_shared<StatsArgs>();
    AddSourceOptions(stats, s->source, 1);
    CLI::Option* zero =
        stats->add_flag("--zero", s->zero, "The mean of the first 100 values reads as 0 (the reference)");
    // Set through a function, so that the optional stays empty unless the option is given.
    stats
        ->add_option_function<double>(
            "--master", [s](double mm) { s->master = mm; }, "The mean of the first 100 values reads as MM")
        ->type_name("MM")
        ->check(Finite())
        ->excludes(zero);
    stats->add_option("--filter", s->filter, "none (default), avg:N (N 2..65536) or median:N (N odd, 3..1023)")
        ->type_name("FILTER")
        ->check(FilterCheck());
    stats->add_option("--limits", s->limits, "Tolerance limits in mm: LOW,HIGH")
        ->type_name("LOW,HIGH")
        ->check(LimitsCheck());
    stats->add_option("--format", s->format, "text (default) or json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}).description(""));
    stats->callback([&call, s] {
        // Empty with --input; the failures of a recording carry the name of the file themselves.
        call.path = s->source.acquire.path;
        call.run = [s](SerialSystem& system) { return Stats(system, *s); };
    });

    CLI::App* spectrum = app.add_subcommand("spectrum", "The amplitude spectrum of the readings in mm and its peaks");
    spectrum->footer(
        "Welch's method: segments of N values overlapping by half, each less its mean and with a Hann\n"
        "window; a sine of amplitude A mm reads A. The sample rate is measured unless given.");
    auto p = std::make_shared<SpectrumArgs>();
    AddSourceOptions(spectrum, p->source, 5);
    // Below a thousandth of a hertz every peak would read 0 Hz.
    spectrum->add_option("--sample-rate", p->sampleRate, "Readings per second, at least 0.001 (default: measured)")
        ->type_name("HZ")
        ->check(AtLeast(kLeastSampleRateHz));
    spectrum->add_option("--size", p->size, "Values per segment: a power of two, 256..1048576 (default 8192)")
        ->type_name("N")
        ->check(SizeCheck());
    spectrum->add_option("--peaks", p->peaks, "How many peaks to list (default 5)")->type_name("K")->check(AboveZero());
    spectrum->add_option("--format", p->format, "text (default), json or csv (every bin)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json", "csv"}).description(""));
    spectrum->callback([&call, p] {
        call.path = p->source.acquire.path;
        call.run = [p](SerialSystem& system) { return Spectrum(system, *p); };
    });
    CLI::App* parts =
        app.add_subcommand("parts", "One result per part: cycles, hold modes, a part log, a control chart");
    parts->footer(
        "Values as stats takes them (mm, --zero or --master, --filter) are cut into parts by --cycle:\n"
        "time:MS (periods of the readings' own time), count:N (every N values), above:ENTER[:LEAVE]\n"
        "(from a value >= ENTER to before one < LEAVE), below:ENTER[:LEAVE] (the mirror). Each part\n"
        "gives one row as it ends, its value by --hold after --trim MS off each end; a summary with\n"
        "Cp/Cpk and the control chart's limits goes to stderr. Exit status 4 when --limits is given\n"
        "and a part is NG; 1 also when no part is complete.");
    auto q = std::make_shared<PartsArgs>();
    AddSourceOptions(parts, q->source, 0);
    // --count counts parts here, not readings.
    parts->remove_option(parts->get_option("--count"));
    CLI::Option* count =
        parts->add_option("--count", q->count, "Parts to take, then end")->type_name("PARTS")->check(AboveZero());
    // The exclusion set in AddSourceOptions went with the old option, so it is set again for the
    // new one: parts end by a time or by a number, not both.
    parts->get_option("--duration")->excludes(count);
    CLI::Option* partsZero =
        parts->add_flag("--zero", q->zero, "The mean of the first 100 values reads as 0 (the reference)");
    parts
        ->add_option_function<double>(
            "--master", [q](double mm) { q->master = mm; }, "The mean of the first 100 values reads as MM")
        ->type_name("MM")
        ->excludes(partsZero);
    parts->add_option("--filter", q->filter, "none (default), avg:N (N 2..65536) or median:N (N odd, 3..1023)")
        ->type_name("FILTER")
        ->check(FilterCheck());
    AddPartOptions(parts, q->part, "Tolerance limits of the part's value in mm: LOW,HIGH")->required();
    parts->add_option("-o,--output", q->output, "Write the parts to FILE instead of stdout")->type_name("FILE");
    parts->add_option("--format", q->format, "text (default), csv or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}).description(""));
    parts->callback([&call, q] {
        call.path = q->source.acquire.path;
        call.run = [q](SerialSystem& system) { return Parts(system, *q); };
    });
}

}  // namespace zm4::cli
