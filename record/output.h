// The file or pipe a recorder writes to, one implementation per platform
// (output_posix.cpp, output_windows.cpp), chosen by CMake. The writer thread
// (recorder.cpp) owns the rows and the waiting rules; this is only the
// system's side of writing. No Qt.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace zm4 {

class RecordOutput {
public:
    // Opens path (UTF-8 on Windows, the bytes as given elsewhere) for
    // writing, truncated, created where missing. A pipe that nobody reads
    // fails at once rather than waiting for a reader. Null with the system's
    // words in error.
    static std::unique_ptr<RecordOutput> Open(const std::string& path, std::string& error);

    virtual ~RecordOutput() = default;
    // Writes a part of data: the bytes taken (> 0); 0 when a pipe has no
    // room (or a wait for it was cut short by Wake); -1 with the reason in
    // error. A file never answers 0.
    virtual long Write(const char* data, size_t size, std::string& error) = 0;
    // Waits until a pipe may have room again or Wake is called; false with
    // the reason in error.
    virtual bool WaitForRoom(std::string& error) = 0;
    // From another thread: cuts a wait for a pipe short.
    virtual void Wake() = 0;
};

}  // namespace zm4
