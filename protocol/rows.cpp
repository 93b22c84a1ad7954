/*
 * Writes recordings of readings and reads them back, row by row, in csv or jsonl. On the way out,
 * rows collect in ReadingWriter's buffer until it is large or flushed. On the way in,
 * RecordingReader::Next takes a line, lets RecordFormatOf settle the format once, has
 * ParseReadingRow split and convert the fields, and passes the result to Check, which narrows the
 * set of sensor types still possible. Both classes keep the reason of a failure in error_ and stop
 * at it. ReadRecording drives a reader to the end for a callback.
 */
#include "protocol/rows.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/readout.h"
#include "serial/text.h"

namespace zm4 {

namespace {

constexpr size_t kWriteOutBytes = 64 * 1024;

using text::AppendFixed;

void AppendHex(std::string& out, uint32_t reading) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char text[8];
    int n = 0;
    for (int shift = 20; shift >= 0; shift -= 4) text[n++] = digits[(reading >> shift) & 0xF];
    // A reading has 24 bits; anything wider keeps its high digits.
    if (reading > 0xFFFFFF) {
        char wide[16];
        const auto [end, ec] = std::to_chars(wide, wide + sizeof wide, reading, 16);
        (void)ec;
        for (char* p = wide; p != end; ++p)
            if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
        out.append(wide, end);
        return;
    }
    out.append(text, n);
}

}  // namespace

std::string RecordHeader(RecordFormat format) { return format == RecordFormat::Csv ? "t_s,reading,mm\n" : ""; }

void AppendReadingRow(std::string& out, RecordFormat format, double seconds, uint32_t reading, double center,
                      double halfRange) {
    const bool known = center > 0;
    if (format == RecordFormat::Csv) {
        AppendFixed(out, seconds, 6);
        out += ',';
        AppendHex(out, reading);
        out += ',';
        // For center 30 and halfRange 5, reading 0x0BFF06 lies 262394 counts below ReadingCentre,
        // so 30 - 262394 * 5 / 699050 gives 28.123.
        if (known) AppendFixed(out, Millimetres(reading, center, halfRange), 3);
    } else {
        out += "{\"t_s\":";
        AppendFixed(out, seconds, 6);
        out += ",\"reading\":\"";
        AppendHex(out, reading);
        out += "\",\"mm\":";
        if (known)
            AppendFixed(out, Millimetres(reading, center, halfRange), 3);
        else
            out += "null";
        out += '}';
    }
    out += '\n';
}

ReadingWriter::ReadingWriter(std::FILE* out, RecordFormat format) : file_(out), format_(format) {
    buffer_.reserve(kWriteOutBytes + 128);
}

ReadingWriter::ReadingWriter(const std::string& path, RecordFormat format) : format_(format) {
    buffer_.reserve(kWriteOutBytes + 128);
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error_ = std::strerror(errno);
        return;
    }
    owned_ = true;
}

ReadingWriter::~ReadingWriter() { Close(); }

bool ReadingWriter::WriteHeader() {
    buffer_ += RecordHeader(format_);
    return ok();
}

bool ReadingWriter::Add(double seconds, uint32_t reading) {
    if (!ok()) return false;
    AppendReadingRow(buffer_, format_, seconds, reading, center_, halfRange_);
    ++rows_;
    return buffer_.size() < kWriteOutBytes || WriteOut();
}

bool ReadingWriter::WriteOut() {
    if (!ok() || file_ == nullptr) return false;
    if (buffer_.empty()) return true;
    // Cleared first, so that a short write that sets no errno reports the generic text and not the
    // reason of some older error.
    errno = 0;
    const size_t n = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    // The bytes of a partly successful write count too. buffer_ then stays as it is, and error_
    // bars another attempt, which would repeat the bytes already written.
    bytes_ += n;
    if (n != buffer_.size()) {
        error_ = errno != 0 ? std::strerror(errno) : "write failed";
        return false;
    }
    buffer_.clear();
    return true;
}

bool ReadingWriter::Flush() {
    if (!WriteOut()) return false;
    errno = 0;
    if (std::fflush(file_) != 0) {
        error_ = errno != 0 ? std::strerror(errno) : "write failed";
        return false;
    }
    return true;
}

bool ReadingWriter::Close() {
    if (file_ == nullptr) return ok();
    const bool flushed = ok() && Flush();
    // The fclose reason is stored only if the flush worked, so an earlier reason is not
    // overwritten. A stream passed in by the caller is flushed but left open.
    if (owned_ && std::fclose(file_) != 0 && flushed) error_ = std::strerror(errno);
    file_ = nullptr;
    return flushed && ok();
}

namespace {

constexpr std::string_view kCsvHeader = "t_s,reading,mm";

// The whole text has to be one finite number. from_chars stops at the first character it cannot
// use, so comparing end rejects "28.1mm"; it also reads "inf" and "nan", which isfinite turns
// away. When this returns false, value may already have been changed.
bool ParseNumberText(std::string_view text, double& value) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// A reading is three bytes: six hex digits, no more and no fewer.
bool ParseHexText(std::string_view text, uint32_t& value) {
    // The length test keeps out short and long fields; the end test below rejects text such as
    // "0x12AB", where parsing stops at the x.
    if (text.size() != 6) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string_view TrimLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

bool ParseCsvRow(std::string_view line, ReadingRow& row, std::string& error) {
    const size_t a = line.find(',');
    // Without a first comma b becomes npos too, so one test covers both zero and one comma. For
    // "0.000123,0BFF06,28.123" a is 8 and b is 15, which leaves six characters between them.
    const size_t b = a == std::string_view::npos ? a : line.find(',', a + 1);
    if (b == std::string_view::npos || line.find(',', b + 1) != std::string_view::npos)
        return Fail(error, "not three fields t_s,reading,mm");
    ReadingRow r;
    if (!ParseNumberText(line.substr(0, a), r.seconds)) return Fail(error, "t_s is not a number");
    if (!ParseHexText(line.substr(a + 1, b - a - 1), r.reading)) return Fail(error, "reading is not six hex digits");
    const std::string_view mm = line.substr(b + 1);
    if (!mm.empty()) {
        double v = 0;
        if (!ParseNumberText(mm, v)) return Fail(error, "mm is not a number");
        r.mm = v;
    }
    row = r;
    return true;
}

// A small reader of one flat JSON object whose values are numbers, strings
// without escapes, or null: what the recorder writes, with any spacing.
class JsonObject {
public:
    explicit JsonObject(std::string_view text) : s_(text) {}

    // Calls field(key, value, isString) for each member; false when the text
    // is no such object.
    template <typename F>
    bool Members(F&& field) {
        Blanks();
        if (!Take('{')) return false;
        Blanks();
        if (Take('}')) return End();
        while (true) {
            std::string_view key;
            if (!String(key)) return false;
            Blanks();
            if (!Take(':')) return false;
            Blanks();
            std::string_view value;
            bool isString = false;
            if (Peek() == '"') {
                if (!String(value)) return false;
                isString = true;
            } else {
                // A bare value runs to the next comma, closing brace or blank and is not checked
                // here; the callback decides whether it is a number or null.
                const size_t start = i_;
                while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ' ' && s_[i_] != '\t') ++i_;
                value = s_.substr(start, i_ - start);
                if (value.empty()) return false;
            }
            if (!field(key, value, isString)) return false;
            Blanks();
            if (Take('}')) return End();
            if (!Take(',')) return false;
            Blanks();
        }
    }

private:
    char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++i_;
        return true;
    }
    void Blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool String(std::string_view& out) {
        if (!Take('"')) return false;
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') return false;  // the recorder writes no escapes
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
    }
    bool End() {
        Blanks();
        return i_ == s_.size();
    }

    // The keys and values handed out are views into this text, so it has to outlive their use. i_
    // is the cursor, which only moves forward.
    std::string_view s_;
    size_t i_ = 0;
};

bool ParseJsonRow(std::string_view line, ReadingRow& row, std::string& error) {
    ReadingRow r;
    // r.mm is empty both for null and for an absent member; haveMm keeps the two apart.
    bool haveT = false, haveReading = false, haveMm = false;
    std::string problem;
    const bool object = JsonObject(line).Members([&](std::string_view key, std::string_view value, bool isString) {
        if (key == "t_s") {
            haveT = !isString && ParseNumberText(value, r.seconds);
            if (!haveT) problem = "t_s is not a number";
        } else if (key == "reading") {
            haveReading = isString && ParseHexText(value, r.reading);
            if (!haveReading) problem = "reading is not six hex digits";
        } else if (key == "mm") {
            double v = 0;
            if (!isString && value == "null") {
                haveMm = true;
            } else if (!isString && ParseNumberText(value, v)) {
                r.mm = v;
                haveMm = true;
            } else {
                problem = "mm is neither a number nor null";
            }
        }
        return problem.empty();
    });
    // Tested before object, because Members also returns false when the callback stops it, and the
    // general message would then hide the precise reason.
    if (!problem.empty()) return Fail(error, problem);
    if (!object) return Fail(error, "not a JSON object of a reading");
    if (!haveT || !haveReading || !haveMm) return Fail(error, "t_s, reading or mm missing");
    row = r;
    return true;
}

}  // namespace

std::optional<RecordFormat> RecordFormatOf(std::string_view firstLine) {
    firstLine = TrimLineEnd(firstLine);
    const size_t start = firstLine.find_first_not_of(" \t");
    // An opening brace alone settles jsonl, so a damaged object is later reported as a bad row and
    // not as an unknown format.
    if (start != std::string_view::npos && firstLine[start] == '{') return RecordFormat::Jsonl;
    if (firstLine == kCsvHeader) return RecordFormat::Csv;
    ReadingRow row;
    std::string error;
    if (ParseCsvRow(firstLine, row, error)) return RecordFormat::Csv;
    return std::nullopt;
}

bool ParseReadingRow(std::string_view line, RecordFormat format, ReadingRow& row, std::string& error) {
    line = TrimLineEnd(line);
    return format == RecordFormat::Csv ? ParseCsvRow(line, row, error) : ParseJsonRow(line, row, error);
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// One bit for each TypeTable index: six types give 63.
constexpr unsigned kAllTypes = (1u << TypeCount) - 1;

std::string ShortNumber(double value) {
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("?");
}

std::string HexText(uint32_t reading) {
    std::string text;
    AppendHex(text, reading);
    return text;
}

std::string TypeText(int index) {
    return "type " + std::to_string(index) + " (" + TypeTable[static_cast<size_t>(index)].caption + ")";
}

}  // namespace

// A typeIndex inside the table sets a single bit, so index 2 gives the mask 4; anything else
// starts with all six types possible.
RecordingReader::RecordingReader(std::istream& in, int typeIndex)
    : in_(in), types_(typeIndex >= 0 && typeIndex < TypeCount ? 1u << typeIndex : kAllTypes) {}

// With the mask 4 one bit is set and two zeros lie below it, so the result is index 2.
int RecordingReader::type() const { return std::popcount(types_) == 1 ? std::countr_zero(types_) : -1; }

bool RecordingReader::Malformed(const std::string& reason) {
    error_ = "line " + std::to_string(number_) + ": " + reason;
    return false;
}

// A row without mm says nothing about the type and passes. Otherwise types_ is replaced only by a
// non-zero set, so it never becomes empty, and a row that fails leaves it unchanged for the
// wording of the message.
bool RecordingReader::Check(const ReadingRow& row, std::string& problem) {
    if (!row.mm) return true;
    const unsigned fit = TypesFittingMm(row.reading, *row.mm, types_);
    if (fit != 0) {
        types_ = fit;
        return true;
    }
    problem = "mm " + ShortNumber(*row.mm) + " is not reading " + HexText(row.reading) + " in mm for ";
    if (types_ == kAllTypes)
        problem += "any sensor type";
    else if (type() >= 0)
        problem += TypeText(type());
    else
        problem += "the sensor types the rows before fit";
    return false;
}

bool RecordingReader::Next(ReadingRow& row) {
    // An error is final: later calls return false without reading on past the bad line.
    if (!error_.empty()) return false;
    std::string problem;
    while (std::getline(in_, text_)) {
        ++number_;
        // getline meets the end of the file only on a last line without its
        // line feed.
        const bool unended = in_.eof();
        std::string_view text = TrimLineEnd(text_);
        if (number_ == 1 && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        if (text.empty()) continue;
        if (!format_) {
            format_ = RecordFormatOf(text);
            if (!format_) return Malformed("neither a csv recording (t_s,reading,mm) nor jsonl");
            // The header is passed over only on the line that settled the format. Repeated further
            // down it is parsed as a row and fails, since "t_s" is not a number.
            if (*format_ == RecordFormat::Csv && text == kCsvHeader) continue;
        }
        ReadingRow read;
        if (ParseReadingRow(text, *format_, read, problem) && Check(read, problem)) {
            row = read;
            return true;
        }
        // A line feed proves that the line was complete, so its problem is an error. For an
        // unended line such as "0.000456,0BF" error_ stays empty, and ReadRecording still returns
        // true.
        if (!unended) return Malformed(problem);
        // A row cut off by the end of the file: the writer never finished it.
        warning_ = "line " + std::to_string(number_) + ": the last line is cut off (" + problem + "); left out";
        return false;
    }
    // getline fails at the end of the input and on a read error alike; bad() tells the second from
    // the first.
    if (in_.bad()) error_ = "read failed";
    return false;
}

bool ReadRecording(std::istream& in, const std::function<bool(const ReadingRow&)>& each, std::string& error,
                   std::string* warning) {
    RecordingReader reader(in);
    ReadingRow row;
    // A stop by each returns true before error and warning are touched, so both keep what the
    // caller had in them. When a malformed line makes the result false, the rows before it have
    // already been handed over.
    while (reader.Next(row))
        if (!each(row)) return true;
    if (warning != nullptr) *warning = reader.warning();
    error = reader.error();
    return error.empty();
}

}  // namespace zm4
