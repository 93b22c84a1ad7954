/*
 * Turns one Part into a csv row or a JSON object on one line. Both writers send their doubles
 * through Number, and JsonNumber only swaps its empty text for null. The header text, the fields
 * of PartCsvRow and the keys of PartJson are three separate lists, so a new figure has to go into
 * each at the same place.
 */
#include "measure/part_log.h"

#include <charconv>
#include <cmath>

namespace zm4::measure {

const char* const kPartCsvHeader = "part,start_s,end_s,readings,value_mm,mean_mm,min_mm,max_mm,pp_mm,judgement";

namespace {

// The shortest text that reads back to the same double; empty when there is
// none (or it is not finite).
std::string Number(const std::optional<double>& value) {
    if (!value || !std::isfinite(*value)) return {};
    // The shortest form of a double needs at most 24 characters, as -2.2250738585072014e-308 does,
    // and to_chars writes no terminator.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, *value);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

std::string JsonNumber(const std::optional<double>& value) {
    const std::string text = Number(value);
    return text.empty() ? "null" : text;
}

}  // namespace

std::string PartCsvRow(const Part& p) {
    std::string row = std::to_string(p.number);
    for (const std::string& field : {Number(p.startS), Number(p.endS), std::to_string(p.readings), Number(p.value),
                                     Number(p.mean), Number(p.min), Number(p.max), Number(p.pp)}) {
        row += ',';
        row += field;
    }
    row += ',';
    // The comma before it is written either way, so a part without judgement still has ten fields.
    if (p.judgement) row += JudgementText(*p.judgement);
    return row;
}

std::string PartJson(const Part& p) {
    std::string j = "{\"part\":" + std::to_string(p.number) + ",\"start_s\":" + JsonNumber(p.startS) +
                    ",\"end_s\":" + JsonNumber(p.endS) + ",\"readings\":" + std::to_string(p.readings) +
                    ",\"value_mm\":" + JsonNumber(p.value) + ",\"mean_mm\":" + JsonNumber(p.mean) +
                    ",\"min_mm\":" + JsonNumber(p.min) + ",\"max_mm\":" + JsonNumber(p.max) +
                    ",\"pp_mm\":" + JsonNumber(p.pp) + ",\"judgement\":";
    j += p.judgement ? std::string("\"") + JudgementText(*p.judgement) + "\"" : std::string("null");
    return j + "}";
}

}  // namespace zm4::measure
