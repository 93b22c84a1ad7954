// The part log: one row per part, as csv and as a JSON object, with the
// same keys in the same order. Numbers read back to the same double; a
// figure that is not there is an empty csv field and a JSON null.
#pragma once

#include <string>

#include "measure/parts.h"

namespace zm4::measure {

// part,start_s,end_s,readings,value_mm,mean_mm,min_mm,max_mm,pp_mm,judgement
extern const char* const kPartCsvHeader;

// The csv row of a part, without the line feed.
std::string PartCsvRow(const Part& part);

// {"part":1,"start_s":...,"judgement":"OK"}: one object on one line, without
// the line feed.
std::string PartJson(const Part& part);

}  // namespace zm4::measure
