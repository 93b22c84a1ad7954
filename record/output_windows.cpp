// The recorder's output on Windows: an overlapped handle, so a write to a
// pipe that holds it back waits on two events, the write's and a wake-up,
// and giving up cancels it. Writes to a disk file are waited for whole: the
// rows bound for a file always go out.
#include <windows.h>

#include <cstdint>
#include <string>

#include "record/output.h"
#include "serial/system_message.h"

namespace zm4 {
namespace {

// The system's words for a write's failure, without the closing full stop.
std::string WriteError(DWORD code) {
    std::string message = SystemMessage(static_cast<int>(code));
    if (!message.empty() && message.back() == '.') message.pop_back();
    return message;
}

class WindowsOutput final : public RecordOutput {
public:
    WindowsOutput(HANDLE file, HANDLE io, HANDLE wake)
        : file_(file), io_(io), wake_(wake), disk_(GetFileType(file) == FILE_TYPE_DISK) {}
    ~WindowsOutput() override {
        CloseHandle(file_);
        CloseHandle(io_);
        CloseHandle(wake_);
    }

    long Write(const char* data, size_t size, std::string& error) override {
        OVERLAPPED ov{};
        ov.hEvent = io_;
        ov.Offset = static_cast<DWORD>(offset_);
        ov.OffsetHigh = static_cast<DWORD>(offset_ >> 32);
        const DWORD part = size > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(size);
        if (!WriteFile(file_, data, part, nullptr, &ov)) {
            const DWORD code = GetLastError();
            if (code != ERROR_IO_PENDING) {
                error = WriteError(code);
                return -1;
            }
            if (!disk_) {
                // A pipe: its reader decides when this ends; a wake-up
                // cancels the write, which then ends with what went out.
                HANDLE both[2] = {io_, wake_};
                if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) CancelIoEx(file_, &ov);
            }
        }
        DWORD done = 0;
        if (!GetOverlappedResult(file_, &ov, &done, TRUE)) {
            const DWORD code = GetLastError();
            if (code != ERROR_OPERATION_ABORTED) {
                error = WriteError(code);
                return -1;
            }
        }
        offset_ += done;
        return static_cast<long>(done);
    }

    // The write itself waits for the pipe's room.
    bool WaitForRoom(std::string&) override { return true; }

    void Wake() override { SetEvent(wake_); }

private:
    HANDLE file_;
    HANDLE io_;
    HANDLE wake_;
    bool disk_;
    uint64_t offset_ = 0;  // overlapped writes to a file name their place
};

}  // namespace

std::unique_ptr<RecordOutput> RecordOutput::Open(const std::string& path, std::string& error) {
    const int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (wide <= 0) {
        error = "the file name is no UTF-8 text";
        return nullptr;
    }
    std::wstring name(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, name.data(), wide);
    // A device or a named pipe ("\\.\pipe\NAME") is opened as it is; a pipe
    // without a reader fails here at once (no waiting for one).
    const bool device = path.rfind(R"(\\.\)", 0) == 0 || path.rfind("//./", 0) == 0;
    const HANDLE file =
        CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, device ? OPEN_EXISTING : CREATE_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = WriteError(GetLastError());
        return nullptr;
    }
    const HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (io == nullptr || wake == nullptr) {
        error = WriteError(GetLastError());
        if (io != nullptr) CloseHandle(io);
        if (wake != nullptr) CloseHandle(wake);
        CloseHandle(file);
        return nullptr;
    }
    return std::make_unique<WindowsOutput>(file, io, wake);
}

}  // namespace zm4
