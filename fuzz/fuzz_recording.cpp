// A recording from arbitrary bytes, read as zm4ctl stats and zm4sim --replay
// read it: the type from the mm column. Every row the reader accepts is a
// reading of six hex digits whose mm, where it has one, lies within what
// the type's readings can give; written by the writer it reads back to the
// same row, and written again it is the same text. Read a second time with
// the type the first read found, the same rows come.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "protocol/readout.h"
#include "protocol/rows.h"
#include "serial/text.h"

using namespace zm4;

namespace {

struct Read {
    std::vector<ReadingRow> rows;
    std::optional<RecordFormat> format;
    unsigned types = 0;
    int type = -1;
    std::string error, warning;
};

Read ReadAll(const std::string& text, int type) {
    std::istringstream in(text);
    RecordingReader reader(in, type);
    Read r;
    ReadingRow row;
    while (reader.Next(row)) r.rows.push_back(row);
    r.format = reader.format();
    r.types = reader.types();
    r.type = reader.type();
    r.error = reader.error();
    r.warning = reader.warning();
    FUZZ_CHECK(r.error.empty() || r.warning.empty());
    return r;
}

bool SameRow(const ReadingRow& a, const ReadingRow& b) {
    return a.seconds == b.seconds && a.reading == b.reading && a.mm == b.mm;
}

std::string Written(RecordFormat format, const ReadingRow& row, int type) {
    std::string text;
    const double center = row.mm ? TypeTable[static_cast<size_t>(type)].center : 0.0;
    const double half = row.mm ? TypeTable[static_cast<size_t>(type)].halfRange : 0.0;
    AppendReadingRow(text, format, row.seconds, row.reading, center, half);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Read first = ReadAll(text, -1);
    if (first.rows.empty()) return 0;
    FUZZ_CHECK(first.format.has_value());
    FUZZ_CHECK(first.types != 0);
    // Any type the rows fit does for the oracle; the lowest stands for them.
    int type = 0;
    while ((first.types & (1u << type)) == 0) ++type;
    const SensorType& t = TypeTable[static_cast<size_t>(type)];
    const double low = Millimetres(0, t.center, t.halfRange) - 0.0005;
    const double high = Millimetres(0xFFFFFF, t.center, t.halfRange) + 0.0005;

    for (const ReadingRow& row : first.rows) {
        FUZZ_CHECK(row.reading <= 0xFFFFFF);
        FUZZ_CHECK(std::isfinite(row.seconds));
        if (row.mm) FUZZ_CHECK(*row.mm >= low && *row.mm <= high);
        if (row.mm) FUZZ_CHECK((TypesFittingMm(row.reading, *row.mm) & (1u << type)) != 0);
        // Through the writer and back: the same reading and mm, t_s to the
        // microsecond the writer keeps.
        const std::string once = Written(*first.format, row, type);
        ReadingRow back;
        std::string error;
        FUZZ_CHECK(ParseReadingRow(std::string_view(once).substr(0, once.size() - 1), *first.format, back, error));
        FUZZ_CHECK(back.reading == row.reading);
        FUZZ_CHECK(back.mm == row.mm);
        const std::string seconds = text::Fixed(row.seconds, 6);
        double micro = 0;
        FUZZ_CHECK(std::from_chars(seconds.data(), seconds.data() + seconds.size(), micro).ec == std::errc());
        FUZZ_CHECK(back.seconds == micro);
        FUZZ_CHECK(Written(*first.format, back, type) == once);
    }

    // With the type it found given, the reader takes the same rows.
    if (first.type >= 0) {
        const Read again = ReadAll(text, first.type);
        // The same line stops it, though the reason may name the type.
        FUZZ_CHECK(again.error.substr(0, again.error.find(':')) == first.error.substr(0, first.error.find(':')));
        FUZZ_CHECK(again.warning.substr(0, again.warning.find(':')) ==
                   first.warning.substr(0, first.warning.find(':')));
        FUZZ_CHECK(again.rows.size() == first.rows.size());
        for (size_t i = 0; i < again.rows.size(); ++i) FUZZ_CHECK(SameRow(again.rows[i], first.rows[i]));
    }
    return 0;
}
