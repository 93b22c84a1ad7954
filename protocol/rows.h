// Recording readings to a file: the rows that zm4ctl record and the window's
// recorder write, in one format.
//
// csv:   t_s,reading,mm            then 0.000123,0BFF06,28.123
// jsonl: {"t_s":0.000123,"reading":"0BFF06","mm":28.123}
// t_s: seconds since the recording started, 6 decimals; reading: six
// upper-case hex digits; mm: 3 decimals, empty (csv) or null (jsonl) while
// no sensor type is known. Nothing follows the locale.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace zm4 {

enum class RecordFormat { Csv, Jsonl };

// One row, with its line feed, appended to out.
void AppendReadingRow(std::string& out, RecordFormat format, double seconds, uint32_t reading, double center,
                      double halfRange);

// The header line of the format (empty for jsonl).
std::string RecordHeader(RecordFormat format);

// Rows buffered in memory and written out in large pieces. Every row is
// whole in the file once Flush has returned true; a failed write (disk full)
// keeps its reason and fails every later call.
class ReadingWriter {
public:
    // Writes to out, which the caller keeps open (stdout, say).
    ReadingWriter(std::FILE* out, RecordFormat format);
    // Opens path for writing (truncated); check ok() and error().
    ReadingWriter(const std::string& path, RecordFormat format);
    ~ReadingWriter();  // flushes; closes the file it opened
    ReadingWriter(const ReadingWriter&) = delete;
    ReadingWriter& operator=(const ReadingWriter&) = delete;

    // The sensor's range for the mm column; center 0: not known.
    void SetRange(double center, double halfRange) {
        center_ = center;
        halfRange_ = halfRange;
    }
    bool WriteHeader();
    // Buffers one row; writes the buffer out when it is large. False once a
    // write failed.
    bool Add(double seconds, uint32_t reading);
    // Writes out what is buffered and flushes the stream.
    bool Flush();
    // Flush and, for a file it opened, close it; false on failure.
    bool Close();

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    uint64_t rows() const { return rows_; }    // rows added
    uint64_t bytes() const { return bytes_; }  // bytes written out

private:
    bool WriteOut();

    std::FILE* file_ = nullptr;
    bool owned_ = false;
    RecordFormat format_;
    double center_ = 0.0;
    double halfRange_ = 0.0;
    std::string buffer_;
    std::string error_;
    uint64_t rows_ = 0;
    uint64_t bytes_ = 0;
};

// Reading a recording back: the rows as the writer above writes them.
struct ReadingRow {
    double seconds = 0.0;
    uint32_t reading = 0;      // six hex digits: 24 bits
    std::optional<double> mm;  // empty (csv) or null (jsonl): no type was known
};

// The format of a recording from its first line: the csv header (or a csv
// row), or a JSON object. None when it is neither.
std::optional<RecordFormat> RecordFormatOf(std::string_view firstLine);

// One row (without its line feed; a trailing '\r' is allowed). False with
// the reason in error when the line is no row of the format. csv: three
// fields t_s,reading,mm; jsonl: an object with "t_s", "reading" (hex text)
// and "mm" (a number or null), in any order, blanks allowed between tokens.
// The reading is exactly six hex digits, of either case.
bool ParseReadingRow(std::string_view line, RecordFormat format, ReadingRow& row, std::string& error);

// Reads a recording row by row. The format is told from the first line (a
// UTF-8 byte-order mark in front is passed over); the csv header is passed
// over and empty lines are skipped. A row whose mm does not fit its reading
// for the sensor's type is malformed: the type given, or else every type
// that the mm of the rows before fitted. A last line without its line feed
// that is no row is a recording cut off while it was written (a crash, a
// full disk): it is left out with a warning and the rows before it count.
class RecordingReader {
public:
    // typeIndex: the sensor's type (TypeTable index), or -1 to take it from
    // the mm column.
    explicit RecordingReader(std::istream& in, int typeIndex = -1);

    // The next row: true; false at the end, or at a malformed line with
    // "line N: reason" in error().
    bool Next(ReadingRow& row);

    const std::string& error() const { return error_; }
    // "line N: ..." when the last line was cut off and left out; else empty.
    const std::string& warning() const { return warning_; }
    // The types every mm so far fits (all six before the first mm), or the
    // type given.
    unsigned types() const { return types_; }
    // The one type of types(); -1 while several fit.
    int type() const;
    // The format, once the first line has told it.
    std::optional<RecordFormat> format() const { return format_; }
    // The line of the row Next returned last, counted from 1.
    uint64_t line() const { return number_; }

private:
    bool Malformed(const std::string& reason);
    bool Check(const ReadingRow& row, std::string& problem);

    std::istream& in_;
    std::optional<RecordFormat> format_;
    unsigned types_;
    uint64_t number_ = 0;
    std::string text_;
    std::string error_;
    std::string warning_;
};

// Every row of a recording in in, in order, to each (which returns false to
// stop), as RecordingReader reads them with the type from the mm column.
// False with "line N: reason" in error at the first malformed line; a
// warning, when not null, gets the reader's warning.
bool ReadRecording(std::istream& in, const std::function<bool(const ReadingRow&)>& each, std::string& error,
                   std::string* warning = nullptr);

}  // namespace zm4
