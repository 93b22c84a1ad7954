// zm4ctl: the sensor operations of the window from the command line, on the
// same core. Data goes to stdout, messages to stderr naming the port and the
// reason; the exit status says how it went (see --help).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/measure_commands.h"
#include "cli/options.h"
#include "cli/platform.h"
#include "cli/publish.h"
#include "cli/session.h"
#include "protocol/exception.h"
#include "protocol/rates.h"
#include "serial/log.h"
#include "zm4_version.h"

namespace {

using namespace zm4::cli;

// The core's log on stderr, everything down to the frames.
class StderrSink : public zm4::log::Sink {
public:
    // Channel and level are both ignored, so the choice lies in main alone: the sink is installed
    // only with --verbose and then takes what the core logs.
    bool Enabled(zm4::log::Channel, zm4::log::Level) const override { return true; }
    // The message is a view that need not end in a zero byte, so it is copied into a string before
    // fputs sees it. Prefix, text and line end go out in one call. The level is not shown.
    void Write(zm4::log::Channel channel, zm4::log::Level, std::string_view message) override {
        std::string line = std::string("zm4ctl: [") + zm4::log::ChannelName(channel) + "] ";
        line.append(message);
        line += '\n';
        std::fputs(line.c_str(), stderr);
    }
};

// A raw string: its line breaks and column spacing appear in the help as they stand here. The
// statuses are written out by hand, so a change to the exit constants has to be made here too.
const char* const kFooter = R"(Exit status: 0 success; 1 the sensor did not answer, answered wrongly or NAK,
nothing was found or recorded, or the output cannot be written; 2 usage error; 3 the port (or file)
cannot be opened; 4 stats: a value lies outside --limits; parts: a part is NG.

Examples:
  zm4ctl ports                                    the serial ports and whether each is free
  zm4ctl type /dev/ttyUSB0                        1 25-35mm
  zm4ctl measure /dev/ttyUSB0 -n 10 -i 100        ten readings, one every 100 ms
  zm4ctl sweep /dev/ttyUSB0                       the rate the sensor answers at
  zm4ctl set-rate /dev/ttyUSB0 1843.2k -r 921.6k  the sensor to 1843200 bit/s
  zm4ctl record /dev/ttyUSB0 -r 1843.2k -d 60 -o run.csv
  zm4ctl record /dev/ttyUSB0 --hunt --format jsonl | jq .mm
  zm4ctl stats /dev/ttyUSB0 --zero --filter median:5 --limits -0.05,0.05
  zm4ctl spectrum /dev/ttyUSB0 -r 1843.2k -d 5 --format json
  zm4ctl stats --input run.csv --format json
  zm4ctl parts /dev/ttyUSB0 --cycle above:30.75:30.5 --trim 20 --limits 31.49,31.51 --format csv
  zm4ctl -v type /dev/ttyUSB0                     with the frames on stderr)";

// A usage error: what is wrong and how the command is called, on stderr.
std::string UsageMessage(const CLI::App* app, const CLI::Error& e) {
    // get_subcommands without a filter gives the commands that were parsed. When the error came
    // before any was recognised, the usage is that of zm4ctl itself; after "zm4ctl measure ..." it
    // is that of measure, under the name "zm4ctl measure".
    const CLI::App* shown = app;
    std::string name = "zm4ctl";
    for (const CLI::App* sub : app->get_subcommands()) {
        shown = sub;
        name += " " + sub->get_name();
    }
    return "zm4ctl: " + std::string(e.what()) + "\n" + CLI::Formatter().make_usage(shown, name) + "Run '" + name +
           " --help' for more.\n";
}

// The first word that is no option, when it names no command: CLI11 would
// only say that a command is required.
bool UnknownCommand(const CLI::App& app, int argc, char** argv) {
    // The loop ends with the first argument that does not start with a dash: "zm4ctl -v tpye
    // /dev/ttyUSB0" gives "tpye". With options alone, such as --help or --version, word stays
    // empty and the parse deals with them.
    std::string word;
    for (int i = 1; i < argc && word.empty(); ++i)
        if (argv[i][0] != '-') word = argv[i];
    if (word.empty()) return false;
    std::string names;
    // The filter that accepts everything makes CLI11 list the registered commands. Without it the
    // list would hold only parsed ones, and nothing has been parsed yet.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == word) return false;
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    std::fputs(("zm4ctl: unknown command '" + word + "'\n" + CLI::Formatter().make_usage(&app, "zm4ctl") +
                "Commands: " + names + "\nRun 'zm4ctl --help' for more.\n")
                   .c_str(),
               stderr);
    return true;
}

// PORT, then -r RATE: what the short commands take.
struct PortAndRate {
    std::string path;
    uint32_t rate = zm4::DefaultRate;
};

// CLI11 keeps a reference to o.path and fills it during the parse, so o must live until then. The
// callers hold it in a shared_ptr that their callbacks share.
void AddPort(CLI::App* sub, PortAndRate& o) {
    sub->add_option("PORT", o.path, "Device path")->type_name("")->required();
}

void AddPortAndRate(CLI::App* sub, PortAndRate& o) {
    AddPort(sub, o);
    // The check runs on the text before this function does, so RateOption sees only what RateCheck
    // let through. Without -r the function is not called and the rate stays at DefaultRate.
    sub->add_option_function<std::string>(
           "-r,--rate", [&o](const std::string& text) { o.rate = RateOption(text); },
           std::string("The PC's line rate (default ") + zm4::DefaultRateText + ")")
        ->type_name("RATE")
        ->check(RateCheck());
}

void AddPorts(CLI::App& app, Invocation& call) {
    CLI::App* sub = app.add_subcommand("ports", "List the serial ports: path, by-id name, description, status");
    // The flag is written during the parse, long after AddPorts has returned, and read later still
    // by the command. Shared ownership in the lambdas keeps it alive that long.
    auto json = std::make_shared<bool>(false);
    sub->add_flag("--json", *json, "A JSON array of objects");
    // The callback only stores what to run; the ports are listed from Run, once the whole command
    // line has been accepted. call.path stays empty because this command names no port.
    sub->callback([&call, json] { call.run = [json](zm4::SerialSystem& system) { return Ports(system, *json); }; });
}

// type, start, stop, set-rate, sweep, detect: one exchange or one search each.
void AddShortCommands(CLI::App& app, Invocation& call) {
    // All the commands below write into this one object. They cannot disturb each other, since
    // exactly one subcommand is accepted per call.
    auto o = std::make_shared<PortAndRate>();
    // Works in two stages: the returned lambda is the parse callback, which takes over the path
    // and stores a second lambda for Run. The values are read from o only then, so nothing is
    // copied while they are still defaults.
    auto withPort = [&call, o](std::function<int(zm4::SerialSystem&, const PortAndRate&)> run) {
        return [&call, o, run] {
            call.path = o->path;
            call.run = [o, run](zm4::SerialSystem& system) { return run(system, *o); };
        };
    };

    CLI::App* type = app.add_subcommand("type", "Ask the sensor for its type; prints code and range (1 25-35mm)");
    AddPortAndRate(type, *o);
    type->callback(withPort([](auto& system, auto& p) { return Type(system, p.path, p.rate); }));

    // The flag is captured by value, so the two callbacks keep their own: start calls Continuous
    // with true, stop with false.
    for (const bool on : {true, false}) {
        CLI::App* sub = on ? app.add_subcommand("start", "Continuous output on (M1)")
                           : app.add_subcommand("stop", "Continuous output off (M0)");
        AddPortAndRate(sub, *o);
        sub->callback(withPort([on](auto& system, auto& p) { return Continuous(system, p.path, p.rate, on); }));
    }

    CLI::App* setRate = app.add_subcommand("set-rate", "Set the sensor's line rate; prints ACK or NAK");
    // Kept apart from o->rate, which is the rate the PC talks at for the exchange. In "set-rate
    // PORT 1843.2k -r 921.6k" the request goes out at 921600 and names 1843200.
    auto newRate = std::make_shared<uint32_t>(0);
    AddPortAndRate(setRate, *o);
    setRate
        ->add_option_function<std::string>(
            "NEWRATE", [newRate](const std::string& text) { *newRate = RateOption(text); },
            "The sensor's new rate, one of the twelve")
        ->type_name("")
        ->required()
        ->check(RateCheck());
    // SetSensorRate takes a table index, not bit/s. The conversion sits inside the lambda because
    // *newRate is still 0 while the commands are being registered.
    setRate->callback(withPort(
        [newRate](auto& system, auto& p) { return SetSensorRate(system, p.path, p.rate, zm4::BaudIndex(*newRate)); }));

    CLI::App* sweep =
        app.add_subcommand("sweep", "Find the sensor's rate by asking for its type at each rate; prints it");
    // No -r here nor for detect: the rate is what these two are to find.
    AddPort(sweep, *o);
    sweep->callback(withPort([](auto& system, auto& p) { return Sweep(system, p.path); }));
    CLI::App* detect = app.add_subcommand("detect", "Find the rate of a streaming sensor by listening; sends nothing");
    AddPort(detect, *o);
    detect->callback(withPort([](auto& system, auto& p) { return Detect(system, p.path); }));
}

void AddMeasure(CLI::App& app, Invocation& call) {
    CLI::App* sub = app.add_subcommand("measure", "Take single readings (M?)");
    auto o = std::make_shared<PortAndRate>();
    auto m = std::make_shared<MeasureOptions>();
    // The option is bound to text; the enum is set from it in the callback, after the parse.
    auto format = std::make_shared<std::string>("text");
    AddPortAndRate(sub, *o);
    sub->add_option("-n,--count", m->count, "Readings to take (default 1)")->type_name("COUNT")->check(AboveZero());
    sub->add_option("-i,--interval", m->intervalMs, "Milliseconds from one reading to the next (default 0)")
        ->type_name("MS");
    // Without the option m->type keeps its -1, which means that the sensor is asked.
    sub->add_option("--type", m->type, "The sensor's type code 0..5 instead of asking for it")
        ->type_name("N")
        ->check(CLI::Range(0, 5).description(""));
    sub->add_option("--format", *format, "text (as the window shows it), csv or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}).description(""));
    sub->callback([&call, o, m, format] {
        call.path = o->path;
        m->rate = o->rate;
        // IsMember has already refused other words, so what is neither csv nor jsonl is text.
        m->format = *format == "csv"     ? MeasureFormat::Csv
                    : *format == "jsonl" ? MeasureFormat::Jsonl
                                         : MeasureFormat::Text;
        call.run = [o, m](zm4::SerialSystem& system) { return Measure(system, o->path, *m); };
    });
}

void AddRecord(CLI::App& app, Invocation& call) {
    CLI::App* sub = app.add_subcommand("record", "Record the continuous output, one row a reading");
    sub->footer(
        "Ends after SECONDS, COUNT readings or at SIGINT/SIGTERM; then sends M0 (unless --keep-streaming)\n"
        "and writes a summary on stderr. csv: t_s,reading,mm; jsonl: {\"t_s\":..,\"reading\":..,\"mm\":..};\n"
        "t_s in seconds since the recording started. The file is written only once a reading came.");
    auto args = std::make_shared<AcquireArgs>();
    auto r = std::make_shared<RecordOptions>();
    auto format = std::make_shared<std::string>("csv");
    AddAcquireOptions(sub, *args);
    sub->add_option("-o,--output", r->output, "File to write (default stdout)")->type_name("FILE");
    sub->add_option("--format", *format, "csv (default) or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "jsonl"}).description(""));
    sub->add_flag("-q,--quiet", r->quiet, "No progress line and no summary");
    sub->callback([&call, args, r, format] {
        call.path = args->path;
        // The copy has to wait for the callback: taken at registration it would hold the defaults.
        // args stays captured as well, because the path is read from it when the command runs.
        r->acquire = args->options;
        r->format = *format == "jsonl" ? zm4::RecordFormat::Jsonl : zm4::RecordFormat::Csv;
        call.run = [args, r](zm4::SerialSystem& system) { return Record(system, args->path, *r); };
    });
}

// Runs the command; its failures become a message on stderr and a status.
int Run(const Invocation& call) {
    try {
        // Made inside the try, so that a failure to set up the serial system is reported in the
        // same way as one of the command.
        auto system = zm4::MakeSystem();
        return call.run(*system);
    } catch (const Failure& f) {
        std::fputs(("zm4ctl: " + f.message + "\n").c_str(), stderr);
        return f.status;
    } catch (const zm4::Exception& e) {
        // The window's own texts: "read timeout", "check sum missmatched"...
        std::fputs(("zm4ctl: " + FailureText(call.path, e) + "\n").c_str(), stderr);
        // A Failure brings its own status, such as the one for a port that cannot be opened; an
        // exception of the core has none and counts as a failed operation.
        return ExitFailed;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the parse, which may itself write help or the version to stdout.
    UseBinaryOutput();
    CLI::App app{
        "zm4ctl: the ZM4 displacement sensor from the command line.\n"
        "PORT is a device path (/dev/ttyUSB0); RATE one of the sensor's twelve rates as the\n"
        "window lists it (\"921.6k\", \"1843.2k\", \"9600\") or in bit/s (default 921.6k).",
        "zm4ctl"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("zm4ctl ") + ZM4_VERSION);
    // Exactly one command: none, or a second one, is a parse error and ends in ExitUsage.
    app.require_subcommand(1);
    // Lets an option that a command does not know reach the main app, so that "zm4ctl type -v
    // PORT" works like "zm4ctl -v type PORT". Subcommands take this setting over when they are
    // created, so it has to come before the Add calls.
    app.fallthrough();
    app.failure_message(UsageMessage);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "The core's log on stderr: frames as hex, rate changes");

    // The callbacks hold a reference to this object; it has to stay in place until Run has used
    // it.
    Invocation call;
    AddPorts(app, call);
    AddShortCommands(app, call);
    AddMeasure(app, call);
    AddRecord(app, call);
    // Adds nothing when cli/measure_absent.cpp is built in place of cli/measure_commands.cpp; the
    // call is the same for both.
    AddMeasureCommands(app, call);  // stats, spectrum

    AddPublish(app, call);

    // Has to follow the Add calls, since it compares the word with the registered names, and
    // precede the parse, which would report the word less clearly.
    if (UnknownCommand(app, argc, argv)) return ExitUsage;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints help or version, or the text of UsageMessage for an error. CLI11's own error
        // codes are not passed on, as they are not among the statuses the help lists.
        const int status = app.exit(e);
        // Help and version are no errors; every other parse error is a usage error.
        return status == 0 ? ExitOk : ExitUsage;
    }
    // Calling an empty std::function would throw; this covers a parse that succeeded without a
    // callback storing a command.
    if (!call.run) return ExitUsage;

    // The log is given only a pointer, so the sink lives in main's scope, beyond the end of Run.
    // It is set after the parse, when verbose is known.
    StderrSink sink;
    if (verbose) zm4::log::SetSink(&sink);
    return Run(call);
}
