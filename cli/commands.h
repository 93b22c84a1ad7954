// The zm4ctl commands. Each returns its exit status or throws Failure (or
// the core's Exception, which main turns into a failure of the port).
#pragma once

#include <cstdint>
#include <string>

#include "cli/acquire.h"
#include "protocol/recording.h"
#include "serial/port.h"

namespace zm4::cli {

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
