// The part log: one row per part, as csv and as a JSON object, with the
// same keys in the same order. Numbers read back to the same double; a
// figure that is not there is an empty csv field and a JSON null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "measure/parts.h"

namespace zm4::measure {

// part,start_s,end_s,readings,value_mm,mean_mm,min_mm,max_mm,pp_mm,judgement
extern const char* const kPartCsvHeader;

// The csv row of a part, without the line feed.
std::string PartCsvRow(const Part& part);

// {"part":1,"start_s":...,"judgement":"OK"}: one object on one line, without
// the line feed.
std::string PartJson(const Part& part);

// The parts found so far and the finder that finds them, as a window keeps
// them: fed value by value wherever the values come out.
class PartLog {
public:
    // settings must pass PartSettingsError (std::invalid_argument otherwise).
    explicit PartLog(const PartSettings& settings);
    PartLog(const PartLog&) = delete;
    PartLog& operator=(const PartLog&) = delete;

    // One value at time t (seconds), as PartFinder::Push.
    void Push(double t, double value) { finder_.Push(t, value); }
    // The values break off: a part under way is incomplete (PartFinder::Finish).
    void Finish() { finder_.Finish(); }
    // Starts again from part 1, forgetting the parts and the figures.
    void Reset();

    const PartSettings& settings() const { return finder_.settings(); }
    const std::vector<Part>& Parts() const { return parts_; }
    PartFigures Figures() const { return finder_.Figures(); }
    uint64_t Incomplete() const { return finder_.Incomplete(); }
    // Counts every part found and every reset: a view redraws when it moved.
    uint64_t Changes() const { return changes_; }

    // The log as csv: the header and a row per part, each line ending in "\n".
    std::string Csv() const;

private:
    void Found(const Part& part);

    PartFinder finder_;
    std::vector<Part> parts_;
    uint64_t changes_ = 0;
};

}  // namespace zm4::measure
