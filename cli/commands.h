// The zm4ctl commands. Each returns its exit status or throws Failure (or
// the core's Exception, which main turns into a failure of the port).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/acquire.h"
#include "protocol/rows.h"
#include "serial/port.h"

namespace zm4::cli {

// What the command line asked for, filled in by the callback of the
// subcommand CLI11 parsed (once its options are checked): main runs it and
// turns its failures into messages about path. A command adds itself with
// a function AddX(CLI::App& app, Invocation& call) called from main.
struct Invocation {
    std::string path;  // the port, for the message of a failure
    std::function<int(SerialSystem&)> run;
};

int Ports(SerialSystem& system, bool json);
int Type(SerialSystem& system, const std::string& path, uint32_t rate);

enum class MeasureFormat { Text, Csv, Jsonl };
struct MeasureOptions {
    uint32_t rate = 0;
    uint64_t count = 1;
    uint32_t intervalMs = 0;
    int type = -1;  // TypeTable index; -1: ask the sensor
    MeasureFormat format = MeasureFormat::Text;
};
int Measure(SerialSystem& system, const std::string& path, const MeasureOptions& options);

int Continuous(SerialSystem& system, const std::string& path, uint32_t rate, bool on);
int SetSensorRate(SerialSystem& system, const std::string& path, uint32_t rate, int newRateIndex);
int Sweep(SerialSystem& system, const std::string& path);
int Detect(SerialSystem& system, const std::string& path);

struct RecordOptions {
    AcquireOptions acquire;
    std::string output;  // empty: stdout
    RecordFormat format = RecordFormat::Csv;
    bool quiet = false;  // no progress line, no summary
};
int Record(SerialSystem& system, const std::string& path, const RecordOptions& options);

}  // namespace zm4::cli
