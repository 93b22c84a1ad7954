// What zm4ctl publish sends: the JSON objects of the status, readings and
// statistics topics, and the cutting of the readings into one message per
// interval and one statistics object per second. Pure values in, text out;
// nothing here touches the network.
//
//   status:   {"state":"online","port":"/dev/ttyUSB0","rate":921600,"type":1}
//             {"state":"offline"}
//   readings: {"seq":0,"first":0,"t_s":0.012345,"readings":["0BFF06",...],"mm":[28.123,...]}
//   stats:    {"t_s":1.000000,"count":9216,"readings_per_s":9216.000,"mean_mm":28.100123,
//              "min_mm":27.003,"max_mm":29.001,"std_mm":0.700456}
//
// Numbers never follow the locale. "mm" and the *_mm keys are null while no
// sensor type is known; "type" is null then too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/statistics.h"

namespace zm4::publish {

// The sensor's range for millimetres; center 0: no type known.
struct MmRange {
    double center = 0.0;
    double halfRange = 0.0;
    bool known() const { return center > 0; }
};

// typeIndex: the TypeTable index, or -1 when not known.
std::string StatusOnline(const std::string& port, uint32_t rate, int typeIndex);
std::string StatusOffline();

// One readings message for count readings from readings[0], the first read
// at us microseconds since the start.
std::string ReadingsPayload(uint64_t seq, uint64_t first, int64_t us, const uint32_t* readings, size_t count,
                            MmRange range);

// The statistics of count readings over a span of spanSeconds that ends at
// endUs; mm: their millimetres, or nullptr when no type is known. std_mm is
// null below two readings.
std::string StatsPayload(int64_t endUs, double spanSeconds, uint64_t count, const measure::Statistics* mm);

// A message the batcher made: its kind, its JSON and the readings it holds.
struct Batch {
    enum Kind { Readings, Stats } kind;
    std::string payload;
    uint64_t readings = 0;
};

// Seconds as whole microseconds (the six decimals of t_s).
int64_t Microseconds(double seconds);

// Cuts a run of readings into readings messages, one per interval of
// everyMs (intervals counted from the start, [k*every, (k+1)*every)), and
// into one statistics object per second ([s, s+1)). Times are the seconds
// since the start at the read that brought the readings; they do not go
// backwards. An interval without readings gives no message; a second without
// readings gives its statistics with count 0.
class Batcher {
public:
    Batcher(uint32_t everyMs, MmRange range);

    // Readings read at seconds; what this closes goes to out.
    void Add(double seconds, const uint32_t* readings, size_t count, std::vector<Batch>& out);
    // The time is now seconds: closes the interval and the seconds that
    // ended by then.
    void Tick(double seconds, std::vector<Batch>& out);
    // The end at seconds: the last interval's readings, and the statistics
    // of the second begun, over the part of it that passed.
    void Finish(double seconds, std::vector<Batch>& out);

    uint64_t readings() const { return taken_; }  // readings added
    uint64_t messages() const { return seq_; }    // readings messages made

private:
    void CloseInterval(std::vector<Batch>& out);
    void CloseSeconds(int64_t upTo, std::vector<Batch>& out);
    void Advance(int64_t us, std::vector<Batch>& out);

    // Times in whole microseconds, as t_s shows them: what a message says
    // and where the batcher put it agree to the digit.
    int64_t everyUs_;
    MmRange range_;
    std::vector<uint32_t> pending_;
    int64_t pendingUs_ = 0;
    int64_t interval_ = 0;
    int64_t second_ = 0;
    measure::Statistics stats_;
    uint64_t secondCount_ = 0;
    uint64_t seq_ = 0;
    uint64_t taken_ = 0;
    uint64_t sent_ = 0;  // readings in the messages made
};

}  // namespace zm4::publish
