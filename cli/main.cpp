// zm4ctl: the sensor operations of the window from the command line, on the
// same core. Data goes to stdout, messages to stderr naming the port and the
// reason; the exit status says how it went (see --help).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/commands.h"
#include "cli/measure_commands.h"
#include "cli/options.h"
#include "cli/platform.h"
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
    bool Enabled(zm4::log::Channel, zm4::log::Level) const override { return true; }
    void Write(zm4::log::Channel channel, zm4::log::Level, std::string_view message) override {
        std::string line = std::string("zm4ctl: [") + zm4::log::ChannelName(channel) + "] ";
        line.append(message);
        line += '\n';
        std::fputs(line.c_str(), stderr);
    }
};

const char* const kFooter = R"(Exit status: 0 success; 1 the sensor did not answer, answered wrongly or NAK,
or nothing was found; 2 usage error; 3 the port (or file) cannot be opened;
4 stats: a value lies outside --limits.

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
  zm4ctl -v type /dev/ttyUSB0                     with the frames on stderr)";

// A usage error: what is wrong and how the command is called, on stderr.
std::string UsageMessage(const CLI::App* app, const CLI::Error& e) {
    const CLI::App* shown = app;
    std::string name = "zm4ctl";
    for (const CLI::App* sub : app->get_subcommands()) {
        shown = sub;
        name += " " + sub->get_name();
    }
    return "zm4ctl: " + std::string(e.what()) + "\n" + CLI::Formatter().make_usage(shown, name) + "Run '" + name +
           " --help' for more.\n";
}

}  // namespace

int main(int argc, char** argv) {
    UseBinaryOutput();
    CLI::App app{
        "zm4ctl: the ZM4 displacement sensor from the command line.\n"
        "PORT is a device path (/dev/ttyUSB0); RATE a rate as the window lists it\n"
        "(\"921.6k\", \"1843.2k\", \"9600\") or in bit/s (default 921.6k).",
        "zm4ctl"};
    app.footer(kFooter);
    app.set_version_flag("--version", std::string("zm4ctl ") + ZM4_VERSION);
    app.require_subcommand(1);
    app.fallthrough();
    app.failure_message(UsageMessage);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "The core's log on stderr: frames as hex, rate changes");

    std::string port, rateText = "921.6k", newRateText;
    auto addPort = [&port](CLI::App* sub) { sub->add_option("PORT", port, "Device path")->type_name("")->required(); };
    auto addRate = [&rateText](CLI::App* sub) {
        return sub->add_option("-r,--rate", rateText, "The PC's line rate (default 921.6k)")
            ->type_name("RATE")
            ->check(RateCheck());
    };

    CLI::App* ports = app.add_subcommand("ports", "List the serial ports: path, by-id name, description, status");
    bool json = false;
    ports->add_flag("--json", json, "A JSON array of objects");

    CLI::App* type = app.add_subcommand("type", "Ask the sensor for its type; prints code and range (1 25-35mm)");
    addPort(type);
    addRate(type);

    CLI::App* measure = app.add_subcommand("measure", "Take single readings (M?)");
    addPort(measure);
    addRate(measure);
    MeasureOptions m;
    std::string measureFormat = "text";
    int measureType = -1;
    measure->add_option("-n,--count", m.count, "Readings to take (default 1)")->type_name("COUNT")->check(AboveZero());
    measure->add_option("-i,--interval", m.intervalMs, "Milliseconds from one reading to the next (default 0)")
        ->type_name("MS");
    measure->add_option("--type", measureType, "The sensor's type code 0..5 instead of asking for it")
        ->type_name("N")
        ->check(CLI::Range(0, 5).description(""));
    measure->add_option("--format", measureFormat, "text (as the window shows it), csv or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "csv", "jsonl"}).description(""));

    CLI::App* start = app.add_subcommand("start", "Continuous output on (M1)");
    addPort(start);
    addRate(start);
    CLI::App* stop = app.add_subcommand("stop", "Continuous output off (M0)");
    addPort(stop);
    addRate(stop);

    CLI::App* setRate = app.add_subcommand("set-rate", "Set the sensor's line rate; prints ACK or NAK");
    addPort(setRate);
    setRate->add_option("NEWRATE", newRateText, "The sensor's new rate, one of the twelve")
        ->type_name("")
        ->required()
        ->check(RateCheck());
    addRate(setRate);

    CLI::App* sweep =
        app.add_subcommand("sweep", "Find the sensor's rate by asking for its type at each rate; prints it");
    addPort(sweep);
    CLI::App* detect = app.add_subcommand("detect", "Find the rate of a streaming sensor by listening; sends nothing");
    addPort(detect);

    CLI::App* record = app.add_subcommand("record", "Record the continuous output, one row a reading");
    record->footer(
        "Ends after SECONDS, COUNT readings or at SIGINT/SIGTERM; then sends M0 (unless --keep-streaming)\n"
        "and writes a summary on stderr. csv: t_s,reading,mm; jsonl: {\"t_s\":..,\"reading\":..,\"mm\":..};\n"
        "t_s in seconds since the recording started. The file is written only once a reading came.");
    AcquireArgs recordArgs;
    AddAcquireOptions(record, recordArgs);
    RecordOptions r;
    std::string recordFormat = "csv";
    record->add_option("-o,--output", r.output, "File to write (default stdout)")->type_name("FILE");
    record->add_option("--format", recordFormat, "csv (default) or jsonl")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"csv", "jsonl"}).description(""));
    record->add_flag("-q,--quiet", r.quiet, "No progress line and no summary");

    MeasureCommands measureCommands(app);  // stats, spectrum

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        // Help and version are no errors; every other parse error is a usage error.
        return status == 0 ? ExitOk : ExitUsage;
    }

    StderrSink sink;
    if (verbose) zm4::log::SetSink(&sink);
    const uint32_t rate = RateOption(rateText);
    try {
        auto system = zm4::MakeSystem();
        if (ports->parsed()) return Ports(*system, json);
        if (type->parsed()) return Type(*system, port, rate);
        if (measure->parsed()) {
            m.rate = rate;
            m.type = measureType;
            m.format = measureFormat == "csv"     ? MeasureFormat::Csv
                       : measureFormat == "jsonl" ? MeasureFormat::Jsonl
                                                  : MeasureFormat::Text;
            return Measure(*system, port, m);
        }
        if (start->parsed()) return Continuous(*system, port, rate, true);
        if (stop->parsed()) return Continuous(*system, port, rate, false);
        if (setRate->parsed()) return SetSensorRate(*system, port, rate, zm4::BaudIndex(RateOption(newRateText)));
        if (sweep->parsed()) return Sweep(*system, port);
        if (detect->parsed()) return Detect(*system, port);
        if (const auto status = measureCommands.Run(*system)) return *status;
        if (record->parsed()) {
            port = recordArgs.path;
            r.acquire = recordArgs.options;
            r.format = recordFormat == "jsonl" ? zm4::RecordFormat::Jsonl : zm4::RecordFormat::Csv;
            return Record(*system, port, r);
        }
    } catch (const Failure& f) {
        std::fputs(("zm4ctl: " + f.message + "\n").c_str(), stderr);
        return f.status;
    } catch (const zm4::Exception& e) {
        // The window's own texts: "read timeout", "check sum missmatched"...
        std::fputs(("zm4ctl: " + port + ": " + e.what() + "\n").c_str(), stderr);
        return ExitFailed;
    }
    return ExitUsage;
}
