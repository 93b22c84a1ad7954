/*
 * Turns readings into csv or jsonl rows and gathers them in memory, so that the stream sees few
 * large writes. AppendReadingRow builds the text and ReadingWriter appends it to buffer_, which
 * WriteOut passes on once it is large, on Flush or on Close. A non-empty error_ is the one failure
 * state: opening, writing, flushing or closing may set it, and it stops later writes. WriteHeader
 * has to come before the first Add, because both append to the same buffer.
 */
#include "protocol/recording.h"

#include <cerrno>
#include <charconv>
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
    // Six nibbles taken from bit 20 down keep the leading zeros: 0x0BFF06 gives "0BFF06", the
    // fixed width that a 24-bit reading has in a row.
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
    // With 23-byte rows such as 0.000123,0BFF06,28.123 and its line feed, about 2850 rows gather
    // before the 65536-byte limit triggers a write.
    return buffer_.size() < kWriteOutBytes || WriteOut();
}

bool ReadingWriter::WriteOut() {
    if (!ok() || file_ == nullptr) return false;
    if (buffer_.empty()) return true;
    errno = 0;
    const size_t n = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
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

// A second call finds file_ null and returns ok(), so the destructor may follow an explicit Close.
// Only an explicit Close tells the caller that the last write failed, since the destructor drops
// the result.
bool ReadingWriter::Close() {
    if (file_ == nullptr) return ok();
    const bool flushed = ok() && Flush();
    if (owned_ && std::fclose(file_) != 0 && flushed) error_ = std::strerror(errno);
    file_ = nullptr;
    return flushed && ok();
}

}  // namespace zm4
